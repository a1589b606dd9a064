#include "platform/HostInformation.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QSysInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <mutex>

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
    return hostName();
}

QString HostInformation::hostName() {
    return QSysInfo::machineHostName().trimmed();
}

QString HostInformation::localizedNameNow() {
    return cachedLocalizedName().value_or(hostName());
}

std::optional<QString> HostInformation::cachedLocalizedName() {
    struct Cache {
        std::mutex lock;
        bool started = false;
        std::optional<QString> name;
    };
    // Never destroyed: nothing the worker writes to goes away under it.
    static Cache* const cache = new Cache;
    std::lock_guard guard(cache->lock);
    if (!cache->started) {
        cache->started = true;
        // On the shared pool, which quitting waits for, so the read is never cut off halfway.
        (void)QtConcurrent::run([] {
            const QString name = localizedName();
            std::lock_guard done(cache->lock);
            cache->name = name;
        });
    }
    return cache->name;
}

} // namespace vl
