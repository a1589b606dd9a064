#include "Support/PrivateBus.h"

#include <QCoreApplication>
#include <QProcess>

#include <memory>

namespace vltest {

namespace {

struct Daemon {
    QProcess process;
    QString address;

    Daemon() {
        process.setProgram(QStringLiteral("dbus-daemon"));
        process.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                              QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start();
        if (!process.waitForStarted(5000)) {
            return;
        }
        while (!process.canReadLine() && process.waitForReadyRead(5000)) {
        }
        address = QString::fromUtf8(process.readLine()).trimmed();
    }

    ~Daemon() {
        process.kill();
        process.waitForFinished(2000);
    }
};

Daemon& daemon() {
    static Daemon instance;
    return instance;
}

} // namespace

QString privateBusAddress() {
    return daemon().address;
}

QDBusConnection privateBus() {
    static const QString name = QStringLiteral("vltest-private-bus");
    const QDBusConnection existing(name);
    if (existing.isConnected()) {
        return existing;
    }
    return QDBusConnection::connectToBus(privateBusAddress(), name);
}

} // namespace vltest
