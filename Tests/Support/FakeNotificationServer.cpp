#include "Support/FakeNotificationServer.h"

#include "Support/PrivateBus.h"

#include <QDBusMessage>
#include <QUuid>

namespace vltest {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");

} // namespace

FakeNotificationServer::FakeNotificationServer(QStringList capabilities)
    : capabilities(std::move(capabilities)),
      m_connectionName(QStringLiteral("fake-notifications-") +
                       QUuid::createUuid().toString(QUuid::WithoutBraces)),
      m_bus(QDBusConnection::connectToBus(privateBusAddress(), m_connectionName)) {
    m_registered = m_bus.isConnected() && m_bus.registerObject(path, this, QDBusConnection::ExportAllSlots) &&
                   m_bus.registerService(service);
}

FakeNotificationServer::~FakeNotificationServer() {
    if (m_bus.isConnected()) {
        m_bus.unregisterService(service);
        m_bus.unregisterObject(path);
    }
    QDBusConnection::disconnectFromBus(m_connectionName);
}

void FakeNotificationServer::invokeAction(uint id, const QString& actionKey) {
    QDBusMessage signal = QDBusMessage::createSignal(path, service, QStringLiteral("ActionInvoked"));
    signal << id << actionKey;
    m_bus.send(signal);
}

void FakeNotificationServer::close(uint id, uint reason) {
    QDBusMessage signal = QDBusMessage::createSignal(path, service, QStringLiteral("NotificationClosed"));
    signal << id << reason;
    m_bus.send(signal);
}

uint FakeNotificationServer::Notify(const QString& applicationName, uint replacesID, const QString& icon,
                                    const QString& summary, const QString& body, const QStringList& actions,
                                    const QVariantMap& hints, int timeout) {
    Call call{applicationName, replacesID, icon, summary, body, actions, hints, timeout, 0};
    if (refuseNotify) {
        calls.append(call);
        sendErrorReply(QDBusError::AccessDenied, QStringLiteral("notifications refused"));
        return 0;
    }
    // As a real server does: replacing a shown notification keeps its id.
    call.id = replacesID != 0 ? replacesID : m_nextID++;
    calls.append(call);
    return call.id;
}

QStringList FakeNotificationServer::GetCapabilities() {
    return capabilities;
}

void FakeNotificationServer::CloseNotification(uint id) {
    close(id, 3);
}

QString FakeNotificationServer::GetServerInformation(QString& vendor, QString& version,
                                                     QString& specVersion) {
    vendor = QStringLiteral("VantraLoom tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("fake-notifications");
}

} // namespace vltest
