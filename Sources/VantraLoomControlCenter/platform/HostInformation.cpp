#include "platform/HostInformation.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QSysInfo>

namespace vl {

QString HostInformation::localizedName() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected()) {
        QDBusInterface hostnamed("org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                 "org.freedesktop.hostname1", bus);
        if (hostnamed.isValid()) {
            const QString pretty = hostnamed.property("PrettyHostname").toString().trimmed();
            if (!pretty.isEmpty()) {
                return pretty;
            }
        }
    }
    return QSysInfo::machineHostName().trimmed();
}

} // namespace vl
