#include "DesktopServiceStandIns.h"

#include "Support/PrivateBus.h"

#include <QUuid>

namespace vldtest {

void ShellStandIn::setOverviewActive(bool active) {
    shown += active ? 1 : 0;
}

void KWinShortcutsStandIn::invokeShortcut(const QString& name) {
    shown += name == "Overview" ? 1 : 0;
}

DesktopService::DesktopService(QObject* object, const QString& name, const QString& path)
    : object(object), name(name), connectionName(QUuid::createUuid().toString()),
      bus(QDBusConnection::connectToBus(vltest::privateBusAddress(), connectionName)) {
    thread.start();
    object->moveToThread(&thread);
    registered = bus.isConnected() &&
                 bus.registerObject(path, object,
                                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
                 bus.registerService(name);
}

DesktopService::~DesktopService() {
    bus.unregisterService(name);
    QDBusConnection::disconnectFromBus(connectionName);
    object->deleteLater();
    thread.quit();
    thread.wait();
}

} // namespace vldtest
