#pragma once

#include "Shared/profile/ConnectionSettings.h"
#include "chat/MacNotificationRoute.h"
#include "platform/NotificationRequest.h"
#include "platform/Notifications.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace vl {

struct AgentRecord;
class UserDefaults;

// The application's one link to the desktop's notifications: builds the notification of an
// agent that needs attention or has finished, shows it and reports failures, publishes whether
// notifications can be shown, and hands a clicked notification's route to the model. Clicks that
// arrive before the model has installed its handlers wait in `pending` (and `pendingError`).
class MacNotificationCoordinator : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString permissionStatus READ permissionStatus NOTIFY permissionStatusChanged)
    Q_PROPERTY(std::optional<QString> deliveryError READ deliveryError NOTIFY deliveryErrorChanged)
public:
    // The key of "agent notifications on" in the user defaults; true when absent.
    static inline const QString enabledKey = QStringLiteral("agentNotificationsEnabled");
    static constexpr qsizetype maximumPending = 16;

    // The process-wide coordinator on the session bus, created on first use.
    static MacNotificationCoordinator& shared();

    // A coordinator showing notifications through `center`, reading `defaults`, and asking
    // `isApplicationActive` whether the application is in front (the application's state when
    // none is given).
    MacNotificationCoordinator(Notifications* center, UserDefaults* defaults,
                               std::function<bool()> isApplicationActive = {}, QObject* parent = nullptr);

    QString permissionStatus() const { return m_permissionStatus; }
    std::optional<QString> deliveryError() const { return m_deliveryError; }

    // Routes of clicks not yet handed to a route handler, oldest first, one per session key.
    QList<MacNotificationRoute> pending;
    // Installed by the model: opens the route's session.
    std::function<void(const MacNotificationRoute&)> routeHandler;
    // Installed by the model: shows a failure text.
    std::function<void(const QString&)> errorHandler;
    // The text of an invalid click that arrived while no error handler was installed.
    std::optional<QString> pendingError;

    // The notification of one agent of `profile` (none: this computer). It does not decide
    // whether the agent deserves one.
    static NotificationRequest request(const AgentRecord& agent,
                                       const std::optional<ConnectionSettings>& profile);

    // Shows `request`; a refusal sets deliveryError, an accepted one clears it. While the
    // application is in front and agent notifications are stored as off, nothing is shown.
    void deliver(const NotificationRequest& request);

    // Reads (and, when asked and not yet decided, requests) the permission and publishes it as
    // permissionStatus; returns at once.
    void refreshPermission(bool requestIfNeeded);

    // One response to a notification: a click (the default action) hands its route to the
    // route handler or the queue; anything else is a dismissal and does nothing.
    void receive(const QString& action, const QVariantMap& userInfo);

    // The status line for the settings last read.
    static QString permissionText(const Notifications::Settings& settings);

signals:
    void permissionStatusChanged();
    void deliveryErrorChanged();

private:
    void setPermissionStatus(const QString& status);
    void setDeliveryError(const std::optional<QString>& error);
    void readPermission();

    Notifications* m_center;
    UserDefaults* m_defaults;
    std::function<bool()> m_isApplicationActive;
    QString m_permissionStatus = QStringLiteral("正在检查系统通知权限");
    std::optional<QString> m_deliveryError;
};

} // namespace vl
