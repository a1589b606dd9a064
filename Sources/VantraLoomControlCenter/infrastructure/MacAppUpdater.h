#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace vl {

class Updater;
class UserDefaults;

// The application's in-app updates behind one observable object: starts the update service
// only in builds that carry a feed address, mirrors its settings and last check, and turns its
// events into one status line. Main thread only.
class MacAppUpdater : public QObject {
    Q_OBJECT
public:
    // What the build says about itself; the shared instance takes BuildConfig.h.
    struct Configuration {
        std::optional<QString> shortVersion;
        std::optional<QString> buildNumber;
        std::optional<QString> feedAddress; // absent or empty: a build without updates
        UserDefaults* defaults = nullptr;   // the shared defaults when absent
        bool showsUserInterface = true;
    };

    // The product's download page.
    static inline const QUrl downloadURL = QUrl(QStringLiteral("https://vantraloom.dev/#downloads"));

    static MacAppUpdater& shared();

    explicit MacAppUpdater(Configuration configuration, QObject* parent = nullptr);
    ~MacAppUpdater() override;

    bool canCheck() const { return m_canCheck; }
    bool automaticChecks() const { return m_automaticChecks; }
    bool automaticInstallation() const { return m_automaticInstallation; }
    const std::optional<QDateTime>& lastChecked() const { return m_lastChecked; }
    const QString& status() const { return m_status; }
    bool failed() const { return m_failed; }
    const QString& version() const { return m_version; }
    // The update service, once start() found a feed address.
    Updater* controller() const { return m_controller; }

    void start();
    void check();

    // The two settings toggles. Turning automatic checks off turns automatic downloads off
    // first; turning automatic downloads on turns automatic checks on first. Without a
    // controller they do nothing.
    void setAutomaticChecks(bool on);
    void setAutomaticInstallation(bool on);

signals:
    void changed();

private:
    void mirror();

    Configuration m_configuration;
    bool m_canCheck = false;
    bool m_automaticChecks = false;
    bool m_automaticInstallation = false;
    std::optional<QDateTime> m_lastChecked;
    QString m_status;
    bool m_failed = false;
    QString m_version;
    Updater* m_controller = nullptr;
};

} // namespace vl
