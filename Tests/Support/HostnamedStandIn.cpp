#include "Support/HostnamedStandIn.h"

#include "platform/HostInformation.h"

#include <QDBusVariant>
#include <QFuture>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

namespace vltest {

namespace {

const QString path = QStringLiteral("/org/freedesktop/hostname1");
const QString name = QStringLiteral("org.freedesktop.hostname1");
// A property the code under test never reads: the stand-in answers it at once, uncounted.
const QString settleProperty = QStringLiteral("StandInSettled");

} // namespace

HostnamedStandIn::HostnamedStandIn(const QString& busAddress)
    : m_bus(QDBusConnection::connectToBus(busAddress, QStringLiteral("hostnamed-stand-in"))) {
    registered = m_bus.registerVirtualObject(path, this) && m_bus.registerService(name);
}

HostnamedStandIn::~HostnamedStandIn() {
    m_bus.unregisterObject(path);
    QDBusConnection::disconnectFromBus(m_bus.name());
}

QString HostnamedStandIn::introspect(const QString&) const {
    return QStringLiteral(R"(<interface name="org.freedesktop.hostname1">
  <property name="PrettyHostname" type="s" access="read"/>
</interface>
)");
}

bool HostnamedStandIn::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
    const bool get = message.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
                     message.member() == QLatin1String("Get");
    const QList<QVariant> arguments = message.arguments();
    if (get && arguments.size() == 2 && arguments.at(1).toString() == settleProperty) {
        m_bus.send(message.createReply(QVariant::fromValue(QDBusVariant(requests))));
        return true;
    }
    ++requests;
    if (!get) {
        return false;
    }
    ++reads;
    m_held.append(message);
    answer();
    return true;
}

void HostnamedStandIn::release(const QString& prettyName) {
    m_name = prettyName;
    answer();
}

int HostnamedStandIn::settledRequests() {
    // Sent from a worker on the process's own system-bus connection, the one the code under test
    // uses, so the bus delivers it after every request that connection sent before.
    QFuture<bool> settled = QtConcurrent::run([] {
        QDBusMessage get = QDBusMessage::createMethodCall(
            name, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << name << settleProperty;
        return QDBusConnection::systemBus().call(get).type() == QDBusMessage::ReplyMessage;
    });
    if (!QTest::qWaitFor([&] { return settled.isFinished(); }, 60000) || !settled.result()) {
        return -1;
    }
    return requests;
}

void HostnamedStandIn::answer() {
    if (!m_name) {
        return;
    }
    for (const QDBusMessage& read : std::as_const(m_held)) {
        m_bus.send(read.createReply(QVariant::fromValue(QDBusVariant(*m_name))));
    }
    m_held.clear();
}

void HostnamedStandIn::expectUsesNeverWait(const std::function<std::optional<QString>()>& use,
                                           const QString& beforeAnswer, const QString& afterAnswer) {
    constexpr int deadline = 60000;
    // The first use may be the one that starts the read.
    EXPECT_EQ(use(), beforeAnswer);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reads == 1; }, deadline));
    const int before = settledRequests();
    EXPECT_EQ(use(), beforeAnswer);
    EXPECT_EQ(settledRequests(), before);
    release(QStringLiteral("Stand-in Laptop"));
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return vl::HostInformation::cachedLocalizedName() == QStringLiteral("Stand-in Laptop"); },
        deadline));
    EXPECT_EQ(use(), afterAnswer);
    EXPECT_EQ(reads, 1);
}

} // namespace vltest
