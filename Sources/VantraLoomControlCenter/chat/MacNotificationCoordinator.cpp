#include "chat/MacNotificationCoordinator.h"

#include "app/AgentRecord.h"
#include "platform/Graphemes.h"
#include "platform/UUIDText.h"
#include "platform/UserDefaults.h"

#include <QGuiApplication>

namespace vl {

namespace {

constexpr qsizetype maximumRouteName = 128;
constexpr qsizetype maximumBody = 180;

} // namespace

MacNotificationCoordinator& MacNotificationCoordinator::shared() {
    // Lives as long as the process: clicks may arrive until the very end.
    static auto* const coordinator = new MacNotificationCoordinator(
        new Notifications(QDBusConnection::sessionBus()), &UserDefaults::standard());
    return *coordinator;
}

MacNotificationCoordinator::MacNotificationCoordinator(Notifications* center, UserDefaults* defaults,
                                                       std::function<bool()> isApplicationActive,
                                                       QObject* parent)
    : QObject(parent), m_center(center), m_defaults(defaults),
      m_isApplicationActive(std::move(isApplicationActive)) {
    if (!m_isApplicationActive) {
        m_isApplicationActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    }
    if (!m_center->parent()) {
        m_center->setParent(this);
    }
    connect(m_center, &Notifications::responseReceived, this, &MacNotificationCoordinator::receive);
}

NotificationRequest MacNotificationCoordinator::request(const AgentRecord& agent,
                                                        const std::optional<ConnectionSettings>& profile) {
    MacNotificationRoute route;
    route.version = 1;
    if (profile) {
        route.profileID = profile->profileID;
    }
    route.endpoint = MacNotificationRoute::endpointOf(profile);
    route.sessionID = agent.sessionId;
    route.source = agent.source;
    const QString displayName = agent.displayName();
    route.name = Graphemes::cut(displayName, maximumRouteName);
    route.createdAt = agent.createdAt;

    const bool attention = AgentRecord::attentionStatuses().contains(agent.status.toLower());
    NotificationRequest request;
    request.identifier = QStringLiteral("vl:") + route.sessionKey() + u':' + route.endpoint;
    request.title = attention ? QStringLiteral("Agent 需要处理") : QStringLiteral("Agent 已完成");
    request.subtitle =
        (profile ? profile->displayName() : QStringLiteral("本机")) + QStringLiteral(" · ") + displayName;
    request.body = Graphemes::cut(agent.summary(), maximumBody);
    request.sound = attention;
    request.userInfo = route.userInfo();
    request.threadIdentifier =
        profile ? UUIDText::string(profile->profileID) : MacNotificationRoute::localEndpoint;
    return request;
}

void MacNotificationCoordinator::deliver(const NotificationRequest& request) {
    // The desktop has no hook for notifications of an application in front; the setting is
    // honoured here instead.
    if (m_isApplicationActive() && m_defaults->contains(enabledKey) &&
        !m_defaults->boolValue(enabledKey, true)) {
        return;
    }
    m_center->add(request, this, [this](std::optional<QString> error) {
        setDeliveryError(error ? std::optional<QString>(QStringLiteral("通知发送失败，请检查系统通知权限。"))
                               : std::nullopt);
    });
}

void MacNotificationCoordinator::refreshPermission(bool requestIfNeeded) {
    m_center->getSettings(this, [this, requestIfNeeded](Notifications::Settings settings) {
        if (!requestIfNeeded ||
            settings.authorizationStatus != Notifications::AuthorizationStatus::notDetermined) {
            setPermissionStatus(permissionText(settings));
            return;
        }
        m_center->requestAuthorization(this, [this](std::optional<QString> error) {
            if (error) {
                setDeliveryError(QStringLiteral("无法请求通知权限，请在桌面的通知设置中检查。"));
            }
            readPermission();
        });
    });
}

void MacNotificationCoordinator::readPermission() {
    m_center->getSettings(
        this, [this](Notifications::Settings settings) { setPermissionStatus(permissionText(settings)); });
}

QString MacNotificationCoordinator::permissionText(const Notifications::Settings& settings) {
    using Status = Notifications::AuthorizationStatus;
    switch (settings.authorizationStatus) {
    case Status::authorized:
    case Status::provisional:
        return settings.alertSetting == Notifications::AlertSetting::enabled
                   ? QStringLiteral("系统通知已允许")
                   : QStringLiteral("已允许通知，横幅提醒已关闭；可在桌面的通知设置中开启。");
    case Status::notDetermined:
        return QStringLiteral("尚未授权系统通知");
    case Status::denied:
        return QStringLiteral("系统通知已关闭，请在桌面的通知设置中为 VantraLoom 开启。");
    case Status::unavailable:
        break;
    }
    return QStringLiteral("请检查系统通知设置");
}

void MacNotificationCoordinator::receive(const QString& action, const QVariantMap& userInfo) {
    if (action != Notifications::defaultActionIdentifier) {
        return;
    }
    const std::optional<MacNotificationRoute> route = MacNotificationRoute::fromUserInfo(userInfo);
    if (!route) {
        const QString text = QStringLiteral("这条通知来自旧版本或已失效，请从会话列表打开。");
        if (errorHandler) {
            errorHandler(text);
        } else {
            pendingError = text;
        }
        return;
    }
    if (routeHandler) {
        routeHandler(*route);
        return;
    }
    const QString key = route->sessionKey();
    pending.removeIf([&](const MacNotificationRoute& waiting) { return waiting.sessionKey() == key; });
    const bool full = pending.size() >= maximumPending;
    pending.append(*route);
    if (full) {
        pending.removeFirst();
    }
}

void MacNotificationCoordinator::setPermissionStatus(const QString& status) {
    if (status != m_permissionStatus) {
        m_permissionStatus = status;
        emit permissionStatusChanged();
    }
}

void MacNotificationCoordinator::setDeliveryError(const std::optional<QString>& error) {
    if (error != m_deliveryError) {
        m_deliveryError = error;
        emit deliveryErrorChanged();
    }
}

} // namespace vl
