#include "platform/ApplicationInstance.h"

#include "platform/WindowActivation.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

namespace vl {

namespace {

const QString interfaceName = QStringLiteral("org.freedesktop.Application");
const QString tokenKey = QStringLiteral("activation-token");
const QString startupIdKey = QStringLiteral("desktop-startup-id");

} // namespace

ApplicationInstance::ApplicationInstance(const QString& applicationId, const QDBusConnection& bus)
    : m_id(applicationId), m_bus(bus) {}

ApplicationInstance::~ApplicationInstance() {
    release();
    if (m_registered) {
        m_bus.unregisterObject(objectPath(m_id));
    }
}

QString ApplicationInstance::objectPath(const QString& applicationId) {
    QString path = QLatin1Char('/') + applicationId;
    path.replace(QLatin1Char('.'), QLatin1Char('/'));
    path.replace(QLatin1Char('-'), QLatin1Char('_'));
    return path;
}

ApplicationInstance::Outcome ApplicationInstance::claimOrHandOver(const QByteArray& startupId,
                                                                  int timeoutMs) {
    if (!m_bus.isConnected() || !m_bus.interface()) {
        return Outcome::noBus;
    }
    // The object is there before the name, so a launch that finds the name can always call it.
    if (!m_registered) {
        m_registered = m_bus.registerObject(objectPath(m_id), this, QDBusConnection::ExportScriptableSlots);
    }
    // Twice: the owner may end between our request and our call, leaving the name free again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> claimed =
            m_bus.interface()->registerService(m_id, QDBusConnectionInterface::DontQueueService,
                                               QDBusConnectionInterface::DontAllowReplacement);
        if (claimed.isValid() && claimed.value() == QDBusConnectionInterface::ServiceRegistered) {
            m_owned = true;
            return Outcome::primary;
        }
        QVariantMap platformData;
        const QByteArray token = qgetenv("XDG_ACTIVATION_TOKEN");
        if (!token.isEmpty()) {
            platformData.insert(tokenKey, QString::fromUtf8(token));
        }
        if (!startupId.isEmpty()) {
            platformData.insert(startupIdKey, QString::fromUtf8(startupId));
        }
        QDBusMessage call =
            QDBusMessage::createMethodCall(m_id, objectPath(m_id), interfaceName, QStringLiteral("Activate"));
        call.setArguments({platformData});
        const QDBusMessage reply = m_bus.call(call, QDBus::Block, timeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage) {
            return Outcome::handedOver;
        }
        if (reply.errorName() != QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") &&
            reply.errorName() != QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
            break;
        }
    }
    return Outcome::noAnswer;
}

void ApplicationInstance::release() {
    if (m_owned && m_bus.isConnected() && m_bus.interface()) {
        m_bus.interface()->unregisterService(m_id);
    }
    m_owned = false;
}

void ApplicationInstance::Activate(const QVariantMap& platformData) {
    // Wayland lets a window take the focus with the token of the launch that asked for it; Qt
    // reads it from the environment when the window asks to be activated.
    const QString token = platformData.value(tokenKey).toString();
    if (!token.isEmpty()) {
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    }
    const QByteArray startupId = platformData.value(startupIdKey).toString().toUtf8();
    if (onActivate) {
        onActivate(WindowActivation::startupTime(startupId));
    }
    WindowActivation::completeStartup(startupId);
}

} // namespace vl
