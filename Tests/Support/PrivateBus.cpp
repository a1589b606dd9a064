#include "Support/PrivateBus.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryFile>

#include <memory>

namespace vltest {

namespace {

// A session bus configuration with no service directories.
const char* const withoutServices =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

struct Daemon {
    QTemporaryFile configuration;
    QProcess process;
    QString address;

    explicit Daemon(bool services = true) {
        QStringList arguments{QStringLiteral("--session")};
        if (!services) {
            if (!configuration.open()) {
                return;
            }
            configuration.write(withoutServices);
            configuration.flush();
            arguments = {QStringLiteral("--config-file=") + configuration.fileName()};
        }
        process.setProgram(QStringLiteral("dbus-daemon"));
        process.setArguments(arguments + QStringList{QStringLiteral("--nofork"),
                                                     QStringLiteral("--nopidfile"),
                                                     QStringLiteral("--print-address=1")});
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

QString busWithoutServicesAddress() {
    static Daemon instance(false);
    return instance.address;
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
