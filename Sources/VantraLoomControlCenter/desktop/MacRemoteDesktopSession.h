#pragma once

#include "Shared/client/VantraloomClientListener.h"
#include "Shared/profile/ConnectionSettings.h"
#include "Shared/records/DesktopLoginCredentials.h"
#include "platform/SerialQueue.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace vl {

class MacRemoteDesktopSession;
class VantraloomClient;
class WebView;

// Receives the page's messages for one session and holds it weakly: the web view keeps its
// handler, so the handler must not keep a closed viewer alive.
class MacDesktopScriptHandler {
public:
    QPointer<MacRemoteDesktopSession> session;

    // A message of the page's main frame; dropped once the session is gone.
    void didReceive(const QVariantMap& body) const;
};

// The working half of one remote-desktop viewer window: the embedded viewer page, one connection to
// the relay or Host of a profile, and the desktop login of that connection. It passes two kinds of
// page messages to the relay and three kinds of relay messages to the page through fixed
// allow-lists; otherwise it tells the page when to start, how to look, what the toolbar asks for and
// when the connection is gone. It never reconnects by itself.
//
// Everything runs on the main thread; keychain work runs on the session's own serial queue and its
// results come back tagged with the generation they were queued in.
class MacRemoteDesktopSession : public QObject, public VantraloomClientListener {
    Q_OBJECT
public:
    struct Display {
        qint64 id = 0;
        QString name;
        bool operator==(const Display&) const = default;
    };

    static inline const QString channelName = QStringLiteral("desktop");
    static constexpr qsizetype maximumRelayMessageBytes = 90000;
    static inline const QString deviceIDPrefix = QStringLiteral("mac-desktop-");
    static inline const QString frameRateKey = QStringLiteral("desktopFrameRate");
    static constexpr int defaultFrameRate = 10;
    static inline const QString connectingText = QStringLiteral("正在连接桌面…");
    static inline const QString missingPageText = QStringLiteral("桌面组件缺失，请重新安装 VantraLoom。");
    static inline const QString loadFailedText = QStringLiteral("桌面组件加载失败，请重新打开窗口。");
    static inline const QString saveFailedNotice = QStringLiteral("连接成功，但密码未能保存到密钥环。");
    static inline const QString forgottenNotice = QStringLiteral("已忘记此连接的桌面密码。");

    // The viewer page in the application's resources, found afresh at every call.
    static QUrl defaultPageLocation();

    // Builds the web view and starts loading the page; connects only once the page says it has
    // loaded. `pageLocation` answers where the page is (tests give their own page).
    explicit MacRemoteDesktopSession(ConnectionSettings profile,
                                     std::function<QUrl()> pageLocation = &defaultPageLocation,
                                     QObject* parent = nullptr);
    ~MacRemoteDesktopSession() override;

    const ConnectionSettings profile;
    WebView* web() const { return m_web; }

    // Published state; changed() follows every change.
    const QString& status() const { return m_status; }
    bool connected() const { return m_connected; }
    bool retry() const { return m_retry; }
    const QList<Display>& displays() const { return m_displays; }
    qint64 displayID() const { return m_displayID; }
    qint64 fps() const { return m_fps; }
    qint64 zoom() const { return m_zoom; }
    const QString& backend() const { return m_backend; }
    bool needsLogin() const { return m_needsLogin; }
    bool needsUsername() const { return m_needsUsername; }
    const std::optional<QString>& notice() const { return m_notice; }
    bool isClosed() const { return m_closed; }

    // The window writes these two: cancelling the sheet, dismissing the notice.
    void setNeedsLogin(bool value);
    void setNotice(std::optional<QString> value);

    // Drops the current connection and opens a new one; nothing before the page has loaded or
    // after close().
    void connect();
    // A toolbar request to the page ("reconnect" reconnects instead).
    void send(const QString& action, const QVariant& value = {});
    // Answers the page's pending login request.
    void submitLogin(const QString& username, const QString& password, bool remember);
    // Deletes the saved desktop login of this connection.
    void forgetPassword(bool showNotice);
    // Sends the page its configuration again in the given appearance.
    void configureAppearance(bool dark);
    // Ends the session for good; safe to call more than once.
    void close();

    // The page's messages, from the script handler only.
    void receiveScript(const QVariantMap& body);

    // The working host id (the profile's, or the one the relay supplied).
    const QString& hostID() const { return m_settings.hostID; }

    // VantraloomClientListener
    void client(VantraloomClient* client, const ConnectionState& changedState) override;
    void clientIsReady(VantraloomClient* client) override;
    void client(VantraloomClient* client, const ControlMessage& receivedControl) override;
    void client(VantraloomClient* client, const QByteArray& receivedPTYOutput, int sid) override;

    // The page's colours for an appearance.
    static QJsonObject configuration(bool dark);
    // The stored frame rate as the page is configured with it: 10, 20 or 30, else the default.
    static int configuredFrameRate();

signals:
    void changed();

private:
    void loadPage();
    void callPage(const QString& function, const QJsonObject& argument);
    void tellDisconnected();
    void tellDisconnected(const QString& reason);
    void applyState(const QVariantMap& body);
    void passToRelay(const QVariantMap& body);
    void startViewer();
    void clearLoginAttempt();
    void requestCredentials(const QVariantMap& body);
    void authenticationResult(const QVariantMap& body);
    void ended(const std::optional<QString>& failure);
    // Retires the current client, its login attempt and its queued keychain results.
    void dropConnection();
    bool isCurrent(VantraloomClient* client) const;
    bool darkAppearance() const;
    template <typename T> void publish(T& field, T value);

    std::function<QUrl()> m_pageLocation;
    WebView* m_web;
    QString m_status = connectingText;
    bool m_connected = false;
    bool m_retry = false;
    QList<Display> m_displays;
    qint64 m_displayID = 0;
    qint64 m_fps = defaultFrameRate;
    qint64 m_zoom = 100;
    QString m_backend = QStringLiteral("auto");
    bool m_needsLogin = false;
    bool m_needsUsername = true;
    std::optional<QString> m_notice;
    ConnectionSettings m_settings;
    std::shared_ptr<VantraloomClient> m_client;
    bool m_loaded = false;
    bool m_ready = false;
    bool m_started = false;
    bool m_closed = false;
    int m_generation = 0;
    std::optional<QString> m_loginRequestID;
    std::optional<DesktopLoginCredentials> m_pendingCredentials;
    bool m_rememberLogin = false;
    bool m_usedSavedLogin = false;
    std::shared_ptr<MacDesktopScriptHandler> m_handler;
    // Last, so it is the first to go: its remaining keychain work finishes while the rest exists.
    SerialQueue m_credentialQueue{QStringLiteral("dev.vantraloom.desktop-credentials")};
};

} // namespace vl
