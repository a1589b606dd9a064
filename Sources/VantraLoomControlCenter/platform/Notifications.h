#pragma once

#include "platform/DesktopIdentity.h"
#include "platform/NotificationRequest.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace vl {

// The desktop's notification centre: org.freedesktop.Notifications on the session bus.
//
// A request's identifier maps to the id the server gave its last notification, passed back as
// replaces_id, so one identifier shows one notification. The user info never leaves the process:
// it is kept by server id until the server closes that notification, and a click hands it back.
// The server's signals reach every client on the bus; ids this object did not create are ignored.
class Notifications : public QObject {
    Q_OBJECT
public:
    static inline const QString service = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString path = QStringLiteral("/org/freedesktop/Notifications");
    static inline const QString interface = QStringLiteral("org.freedesktop.Notifications");
    // The application name every notification is sent under.
    static inline const QString applicationName = QStringLiteral("VantraLoom");
    // Hint naming the application's desktop entry.
    static inline const QString desktopEntry = DesktopIdentity::name;
    // The action of clicking the notification itself.
    static inline const QString defaultActionIdentifier = QStringLiteral("default");
    // What a response reports when the notification was closed without a click.
    static inline const QString dismissActionIdentifier = QStringLiteral("dismiss");

    // There is no authorisation on the bus: a server that owns the name, or that the bus can
    // start, counts as authorised with banners; no server is "unavailable".
    enum class AuthorizationStatus { notDetermined, denied, authorized, provisional, unavailable };
    enum class AlertSetting { enabled, disabled, notSupported };
    struct Settings {
        AuthorizationStatus authorizationStatus = AuthorizationStatus::unavailable;
        AlertSetting alertSetting = AlertSetting::notSupported;
        bool operator==(const Settings&) const = default;
    };

    explicit Notifications(const QDBusConnection& bus = QDBusConnection::sessionBus(),
                           QObject* parent = nullptr);

    // Shows `request`. `completion` gets the error text of a refusal, or nothing once the server
    // took it; it runs on this thread and only while `context` lives.
    void add(const NotificationRequest& request, QObject* context,
             std::function<void(std::optional<QString> error)> completion);

    // Reads whether a notification server is there; `completion` as for add.
    void getSettings(QObject* context, std::function<void(Settings)> completion);

    // Nothing to ask on this desktop: completes, without an error, on the next turn of the loop.
    void requestAuthorization(QObject* context, std::function<void(std::optional<QString> error)> completion);

    // The body as sent: with "body-markup" the server reads the body as markup, so "&", "<" and
    // ">" are escaped; otherwise it is sent as it stands.
    static QString bodyText(const NotificationRequest& request, bool bodyMarkup);
    // The hints of a request: the desktop entry, and a sound name or the suppression of sound.
    static QVariantMap hints(const NotificationRequest& request);

signals:
    // A click (defaultActionIdentifier), another action key, or a close (dismissActionIdentifier)
    // of a notification this object showed, with its user info.
    void responseReceived(const QString& action, const QVariantMap& userInfo);

private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    void notify(const NotificationRequest& request, bool bodyMarkup, QPointer<QObject> context,
                std::function<void(std::optional<QString>)> completion);

    QDBusConnection m_bus;
    // Request identifier → the server's id of its last notification.
    QHash<QString, uint> m_serverIDs;
    // Server id → the user info of that notification, until it is closed.
    QHash<uint, QVariantMap> m_userInfo;
};

} // namespace vl
