#include "platform/Notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>

namespace vl {

namespace {

const QString busService = QStringLiteral("org.freedesktop.DBus");
const QString busPath = QStringLiteral("/org/freedesktop/DBus");
const QString busInterface = QStringLiteral("org.freedesktop.DBus");

// Runs `handle` with the reply of `call` once it arrives, while `context` lives.
template <typename Handle>
void whenFinished(const QDBusPendingCall& call, QObject* context, Handle&& handle) {
    auto* watcher = new QDBusPendingCallWatcher(call);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, handle = std::forward<Handle>(handle)]() mutable {
                         watcher->deleteLater();
                         handle(*watcher);
                     });
    // Without a context the watcher would outlive it; a destroyed context takes it along.
    QObject::connect(context, &QObject::destroyed, watcher, &QObject::deleteLater);
}

} // namespace

Notifications::Notifications(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_bus(bus) {
    m_bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint)));
}

QString Notifications::bodyText(const NotificationRequest& request, bool bodyMarkup) {
    QString text = request.subtitle.isEmpty() ? request.body : request.subtitle + u'\n' + request.body;
    if (bodyMarkup) {
        text.replace(u'&', QStringLiteral("&amp;"))
            .replace(u'<', QStringLiteral("&lt;"))
            .replace(u'>', QStringLiteral("&gt;"));
    }
    return text;
}

QVariantMap Notifications::hints(const NotificationRequest& request) {
    QVariantMap hints{{QStringLiteral("desktop-entry"), desktopEntry}};
    if (request.sound) {
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    } else {
        hints.insert(QStringLiteral("suppress-sound"), true);
    }
    return hints;
}

void Notifications::add(const NotificationRequest& request, QObject* context,
                        std::function<void(std::optional<QString>)> completion) {
    // The server's capabilities are asked each time: a notification is rare, and the server may
    // have been replaced since the last one.
    const QDBusMessage capabilities =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetCapabilities"));
    QPointer<QObject> target(context);
    whenFinished(m_bus.asyncCall(capabilities), this,
                 [this, request, target, completion = std::move(completion)](QDBusPendingCallWatcher& call) {
                     const QDBusPendingReply<QStringList> reply = call;
                     const bool bodyMarkup =
                         !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
                     notify(request, bodyMarkup, target, completion);
                 });
}

void Notifications::notify(const NotificationRequest& request, bool bodyMarkup, QPointer<QObject> context,
                           std::function<void(std::optional<QString>)> completion) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    message << applicationName << m_serverIDs.value(request.identifier, 0u)
            << DesktopIdentity::notificationIcon() << request.title << bodyText(request, bodyMarkup)
            << QStringList{defaultActionIdentifier, QStringLiteral("打开")} << hints(request) << qint32(-1);
    // The notification is kept track of even when the one waiting for the answer has gone.
    whenFinished(m_bus.asyncCall(message), this,
                 [this, request, context, completion = std::move(completion)](QDBusPendingCallWatcher& call) {
                     const QDBusPendingReply<uint> reply = call;
                     if (reply.isError()) {
                         if (context) {
                             completion(reply.error().message());
                         }
                         return;
                     }
                     const uint id = reply.value();
                     const auto previous = m_serverIDs.constFind(request.identifier);
                     if (previous != m_serverIDs.constEnd() && *previous != id) {
                         m_userInfo.remove(*previous);
                     }
                     m_serverIDs.insert(request.identifier, id);
                     m_userInfo.insert(id, request.userInfo);
                     if (context) {
                         completion(std::nullopt);
                     }
                 });
}

void Notifications::getSettings(QObject* context, std::function<void(Settings)> completion) {
    const Settings available{AuthorizationStatus::authorized, AlertSetting::enabled};
    const QDBusMessage hasOwner =
        QDBusMessage::createMethodCall(busService, busPath, busInterface, QStringLiteral("NameHasOwner"))
        << service;
    whenFinished(
        m_bus.asyncCall(hasOwner), context,
        [this, context, available, completion = std::move(completion)](QDBusPendingCallWatcher& call) {
            const QDBusPendingReply<bool> owned = call;
            if (!owned.isError() && owned.value()) {
                completion(available);
                return;
            }
            const QDBusMessage activatable = QDBusMessage::createMethodCall(
                busService, busPath, busInterface, QStringLiteral("ListActivatableNames"));
            whenFinished(m_bus.asyncCall(activatable), context,
                         [available, completion](QDBusPendingCallWatcher& names) {
                             const QDBusPendingReply<QStringList> reply = names;
                             completion(!reply.isError() && reply.value().contains(service) ? available
                                                                                            : Settings{});
                         });
        });
}

void Notifications::requestAuthorization(QObject* context,
                                         std::function<void(std::optional<QString>)> completion) {
    QTimer::singleShot(0, context, [completion = std::move(completion)] { completion(std::nullopt); });
}

void Notifications::onActionInvoked(uint id, const QString& actionKey) {
    const auto found = m_userInfo.constFind(id);
    if (found == m_userInfo.constEnd()) {
        return;
    }
    emit responseReceived(actionKey, *found);
}

void Notifications::onNotificationClosed(uint id, uint) {
    const auto found = m_userInfo.constFind(id);
    if (found == m_userInfo.constEnd()) {
        return;
    }
    const QVariantMap userInfo = *found;
    m_userInfo.erase(found);
    for (auto it = m_serverIDs.begin(); it != m_serverIDs.end();) {
        it = it.value() == id ? m_serverIDs.erase(it) : std::next(it);
    }
    emit responseReceived(dismissActionIdentifier, userInfo);
}

} // namespace vl
