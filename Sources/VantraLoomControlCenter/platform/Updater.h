#pragma once

#include "platform/PlatformError.h"

#include <QDateTime>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

class QTimer;

namespace vl {

class UserDefaults;

// The newest release an update feed offers.
struct UpdateItem {
    QString version;        // build number ("sparkle:version")
    QString displayVersion; // version text shown to the user ("sparkle:shortVersionString", else version)
    QUrl releasePage;       // the release's web page (http or https only), may be empty

    bool operator==(const UpdateItem&) const = default;
};

// The software-update service: reads the appcast feed, compares the newest item with the running
// version and reports "found", "none" or "aborted". It never downloads or runs anything; the
// action it offers for a found update opens the release page in the browser. Its settings
// (automatic checks, automatic downloads, the last check) live in the user defaults, so they
// survive restarts; automatic checks run once a day while enabled. Main thread only.
class Updater : public QObject {
    Q_OBJECT
public:
    struct Configuration {
        QUrl feedURL;
        QString currentVersion; // e.g. "1.4.0"
        QString currentBuild;   // e.g. "37"
        UserDefaults* defaults = nullptr;
        // Opened for a found update whose feed names no release page.
        QUrl fallbackPage;
        // Shows the dialogs of a check (off in tests).
        bool showsUserInterface = true;
        std::chrono::milliseconds checkInterval = std::chrono::hours(24);
    };

    static inline const QString errorDomain = QStringLiteral("VantraLoom.Updater");
    enum ErrorCode : int { noUpdateError = 1001, feedUnreachableError = 2001, feedInvalidError = 2002 };

    // Keys in the user defaults.
    static inline const QString automaticChecksKey = QStringLiteral("updates.automaticChecks");
    static inline const QString automaticDownloadsKey = QStringLiteral("updates.automaticDownloads");
    static inline const QString lastCheckKey = QStringLiteral("updates.lastCheck");

    // Feeds larger than this are refused as invalid.
    static constexpr qint64 maxFeedBytes = 1024 * 1024;

    explicit Updater(Configuration configuration, QObject* parent = nullptr);
    ~Updater() override;

    // Begins serving: checks become possible and automatic checks are scheduled. Throws
    // PlatformFailure when the feed address is not an http or https URL.
    void start();
    bool isStarted() const { return m_started; }

    bool canCheckForUpdates() const { return m_started && !m_reply; }
    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);
    // Stored for the settings page; updates are still only announced, never fetched.
    bool automaticallyDownloadsUpdates() const;
    void setAutomaticallyDownloadsUpdates(bool on);
    std::optional<QDateTime> lastUpdateCheckDate() const;

    // A check the user asked for: its outcome is also shown in a dialog.
    void checkForUpdates();
    // Whether an automatic check is waiting for its time.
    bool isAutomaticCheckScheduled() const;

    // Compares dotted version texts part by part, numbers numerically: negative, 0 or positive.
    static int compareVersions(const QString& a, const QString& b);
    // The newest item of an appcast; nothing when the feed names none. Throws PlatformFailure
    // (feedInvalidError) when the bytes are not an RSS feed.
    static std::optional<UpdateItem> newestItem(const QByteArray& feed);
    // Whether `item` is newer than the running version and build.
    bool isNewer(const UpdateItem& item) const;

signals:
    void canCheckForUpdatesChanged(bool can);
    void automaticallyChecksForUpdatesChanged(bool on);
    void automaticallyDownloadsUpdatesChanged(bool on);
    void lastUpdateCheckDateChanged();

    void didFindValidUpdate(const vl::UpdateItem& item);
    void didNotFindUpdate();
    // Also sent, with noUpdateError, after didNotFindUpdate, as update frameworks do.
    void didAbort(const vl::PlatformError& error);

private:
    void check(bool userInitiated);
    void finished(QNetworkReply* reply, bool userInitiated);
    void abort(const PlatformError& error, bool userInitiated);
    void schedule();
    void showFound(const UpdateItem& item);
    void showMessage(const QString& text, const QString& detail);

    Configuration m_configuration;
    bool m_started = false;
    QNetworkAccessManager* m_network;
    QPointer<QNetworkReply> m_reply;
    QTimer* m_timer;
};

} // namespace vl
