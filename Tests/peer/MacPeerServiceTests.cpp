#include "peer/MacPeerExecutor.h"
#include "peer/MacPeerService.h"

#include "Support/ChildTestProcess.h"
#include "Support/HostnamedStandIn.h"
#include "Support/PrivateBus.h"
#include "Support/QtPrinters.h"
#include "Support/TestRelayServer.h"
#include "platform/HostInformation.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::MacPeerConfiguration;
using vl::MacPeerPermission;
using vl::MacPeerService;
using vl::MessagePackValue;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;

namespace {

template <typename F> bool waitFor(F done, int timeoutMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

MessagePackValue str(const QString& text) {
    return MessagePackValue::fromString(text);
}

// A relay that answers "agents" unless told not to, a service with its own file and clock, and
// an executor that counts and can hold requests.
class MacPeerServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_TRUE(m_server.isListening());
        m_server.on("agents", [this](TestRelayConnection& connection, const MessagePackValue::Map&) {
            if (m_answerAgents) {
                connection.sendControl(
                    {{"t", str("agents_result")}, {"agents", MessagePackValue::fromArray({})}});
            }
        });
        m_profile = std::make_unique<ConnectionSettings>(m_server.profile(ConnectionMode::direct));
        m_profile->hostID = "host-1";
        m_service = std::make_unique<MacPeerService>(file());
        m_service->clock = [this] { return m_now; };
    }
    void TearDown() override {
        m_release = true;
        m_service.reset();
    }

    QString file() const { return m_tmp.filePath(".vantraloom/mac-peer.json"); }
    QString scope() const { return MacPeerConfiguration::scope(*m_profile); }

    // Connects the link and waits for its registration.
    TestRelayConnection* registered() {
        m_service->refresh({*m_profile});
        TestRelayConnection* connection = m_server.waitForConnection();
        EXPECT_TRUE(connection);
        if (connection) {
            EXPECT_TRUE(connection->waitForControl("peer_register"));
            EXPECT_TRUE(waitFor([&] { return m_service->link(scope())->isReady(); }));
            m_service->link(scope())->executor = [this](const QString& op, const MessagePackValue::Map& args,
                                                        const MacPeerPermission& grant,
                                                        vl::MacPeerCancellation& cancel) {
                ++m_runs;
                while (args.value("hold") == MessagePackValue::fromBool(true) && !m_release &&
                       !cancel.isStopped()) {
                    QThread::msleep(5);
                }
                if (cancel.isStopped()) {
                    return vl::MacPeerExecutor::cancelled();
                }
                return vl::MacPeerExecutor::execute(op, args, grant, cancel);
            };
        }
        return connection;
    }
    static void request(TestRelayConnection* connection, const MessagePackValue& id,
                        const QString& op = "info", MessagePackValue::Map args = {}) {
        connection->sendControl({{"t", str("tool_request")},
                                 {"id", id},
                                 {"op", str(op)},
                                 {"args", MessagePackValue::fromMap(args)}});
    }
    static QList<MessagePackValue::Map> responses(TestRelayConnection* connection, const QString& id) {
        QList<MessagePackValue::Map> found;
        for (const auto& response : connection->controls("tool_response")) {
            if (response.value("id") == str(id)) {
                found.append(response);
            }
        }
        return found;
    }

    QTemporaryDir m_tmp;
    TestRelayServer m_server;
    std::unique_ptr<ConnectionSettings> m_profile;
    std::unique_ptr<MacPeerService> m_service;
    qint64 m_now = 1000000;
    bool m_answerAgents = true;
    std::atomic<int> m_runs{0};
    std::atomic<bool> m_release{false};
};

TEST_F(MacPeerServiceTest, RegistersAfterAgentsWithItsIdentity) {
    TestRelayConnection* connection = registered();
    ASSERT_TRUE(connection);
    ASSERT_EQ(connection->controls("agents").size(), 1);
    const MessagePackValue::Map registration = *connection->waitForControl("peer_register");
    EXPECT_EQ(registration.value("deviceId"), str(m_service->configuration().deviceID));
    EXPECT_EQ(registration.value("platform"), str("darwin"));
    EXPECT_EQ(registration.value("role"), str("manager"));
    EXPECT_EQ(registration.value("capabilities"),
              MessagePackValue::fromArray(
                  {str("peer.desktop"), str("peer.fs"), str("peer.exec"), str("vantraloom.lan")}));
    EXPECT_EQ(m_service->statuses().value(scope()), "已连接 · 权限由本机控制");

    // Profiles without a Host id get no link; one identity gets one link.
    ConnectionSettings hostless = *m_profile;
    hostless.hostID.clear();
    ConnectionSettings twin = *m_profile;
    twin.profileID = QUuid::createUuid();
    m_service->refresh({*m_profile, hostless, twin});
    EXPECT_EQ(m_service->linkCount(), 1);
}

TEST_F(MacPeerServiceTest, ToolRequestsAreAnsweredOnceAndReplayedFromTheCache) {
    TestRelayConnection* connection = registered();
    ASSERT_TRUE(connection);
    request(connection, str(QString(257, 'x')));
    request(connection, MessagePackValue::fromInt(7));
    request(connection, str("r1"));
    ASSERT_TRUE(connection->waitForControl("tool_response"));
    const MessagePackValue::Map first = responses(connection, "r1").value(0);
    EXPECT_EQ(first.value("ok"), MessagePackValue::fromBool(true));
    EXPECT_EQ(first.value("data").asMap()->value("exposed"), MessagePackValue::fromBool(false));

    request(connection, str("r1"));
    ASSERT_TRUE(connection->waitForControl("tool_response", 2));
    EXPECT_EQ(responses(connection, "r1").size(), 2);
    EXPECT_EQ(m_runs, 1);
    for (const char* id : {"r2", "r3", "r4", "r5"}) {
        request(connection, str(id));
    }
    ASSERT_TRUE(connection->waitForControl("tool_response", 6));
    request(connection, str("r1"));
    ASSERT_TRUE(connection->waitForControl("tool_response", 7));
    EXPECT_EQ(m_runs, 6);
    EXPECT_EQ(connection->controls("tool_response").size(), 7);
    request(connection, str(QString(256, 'y')));
    ASSERT_TRUE(connection->waitForControl("tool_response", 8));
}

TEST_F(MacPeerServiceTest, NotReadyAndBusyAreRefusedAndBusyOutlivesAReconnect) {
    m_answerAgents = false;
    m_service->refresh({*m_profile});
    TestRelayConnection* early = m_server.waitForConnection();
    ASSERT_TRUE(early && early->waitForControl("agents"));
    request(early, str("e1"));
    ASSERT_TRUE(early->waitForControl("tool_response"));
    EXPECT_EQ(responses(early, "e1").value(0).value("error"), str("Peer not ready"));
    early->sendControl({{"t", str("agents_result")}});
    ASSERT_TRUE(early->waitForControl("peer_register"));
    ASSERT_TRUE(waitFor([&] { return m_service->link(scope())->isReady(); }));
    m_service->link(scope())->executor = [this](const QString&, const MessagePackValue::Map&,
                                                const MacPeerPermission&, vl::MacPeerCancellation&) {
        ++m_runs;
        while (!m_release) {
            QThread::msleep(5);
        }
        return MessagePackValue::Map{{"ok", MessagePackValue::fromBool(true)}};
    };
    for (const char* id : {"h1", "h2", "h3", "h4"}) {
        request(early, str(id));
    }
    ASSERT_TRUE(waitFor([&] { return m_runs == 4; }));
    request(early, str("h5"));
    ASSERT_TRUE(early->waitForControl("tool_response", 2));
    EXPECT_EQ(responses(early, "h5").value(0).value("error"),
              str("Peer busy: maximum 4 concurrent requests"));

    // The connection drops and comes back; the four are still running, so a fifth is still refused.
    m_answerAgents = true;
    early->close();
    ASSERT_TRUE(waitFor([&] { return m_service->statuses().value(scope()) == "连接中断，正在重试"; }));
    m_now += 4999;
    m_service->refresh({*m_profile});
    EXPECT_EQ(m_server.connectionCount(), 1);
    m_now += 1;
    m_service->refresh({*m_profile});
    TestRelayConnection* again = m_server.waitForConnection();
    ASSERT_TRUE(again && again->waitForControl("peer_register"));
    ASSERT_TRUE(waitFor([&] { return m_service->link(scope())->isReady(); }));
    request(again, str("h6"));
    ASSERT_TRUE(again->waitForControl("tool_response"));
    EXPECT_EQ(responses(again, "h6").value(0).value("error"),
              str("Peer busy: maximum 4 concurrent requests"));
    m_release = true;
    ASSERT_TRUE(waitFor([&] { return m_service->link(scope())->runningWork() == 0; }));
    // Replies of the old connection were dropped.
    EXPECT_TRUE(responses(again, "h1").isEmpty());
}

TEST_F(MacPeerServiceTest, AGrantChangeCancelsARunningCommand) {
    QDir().mkpath(m_tmp.filePath("work"));
    m_service->setPermission(
        MacPeerPermission{true, {m_tmp.filePath("work")}, MacPeerPermission::FileAccess::ro, true},
        *m_profile);
    ASSERT_FALSE(m_service->error()) << m_service->error()->toStdString();
    TestRelayConnection* connection = registered();
    ASSERT_TRUE(connection);
    request(connection, str("c1"), "exec", {{"hold", MessagePackValue::fromBool(true)}});
    ASSERT_TRUE(waitFor([&] { return m_runs == 1; }));
    m_service->setPermission(m_service->permission(*m_profile), *m_profile);
    ASSERT_TRUE(connection->waitForControl("tool_response"));
    EXPECT_EQ(responses(connection, "c1").value(0).value("error"),
              str("cancelled: Peer disconnected or permission revoked"));

    // A refused grant changes nothing and says why.
    m_service->setPermission(MacPeerPermission{true, {}, MacPeerPermission::FileAccess::rw, false},
                             *m_profile);
    EXPECT_EQ(m_service->error(),
              QString("请先选择开放目录；命令执行以该目录为工作目录，但不受目录沙箱限制。"));
    EXPECT_EQ(m_service->permission(*m_profile).files, MacPeerPermission::FileAccess::ro);

    // Removing the connection revokes its grant in the file.
    m_service->refresh({});
    EXPECT_EQ(m_service->linkCount(), 0);
    EXPECT_TRUE(MacPeerConfiguration::load(file()).permissions.isEmpty());
}

TEST_F(MacPeerServiceTest, ErrorsAndSilenceMakeTheLinkRetry) {
    TestRelayConnection* connection = registered();
    ASSERT_TRUE(connection);
    connection->sendControl({{"t", str("error")}, {"message", str("nope")}});
    ASSERT_TRUE(waitFor([&] { return m_service->statuses().value(scope()) == "连接中断，正在重试"; }));
    m_now += 5000;
    m_service->refresh({*m_profile});
    ASSERT_TRUE(m_server.waitForConnection());

    // A connection that never registers is given up after 15 seconds.
    m_service->disconnect();
    m_answerAgents = false;
    m_service->refresh({*m_profile});
    TestRelayConnection* silent = m_server.waitForConnection();
    ASSERT_TRUE(silent && silent->waitForControl("agents"));
    m_now += 14999;
    m_service->refresh({*m_profile});
    EXPECT_EQ(m_service->statuses().value(scope()), "正在连接");
    m_now += 1;
    m_service->refresh({*m_profile});
    EXPECT_EQ(m_service->statuses().value(scope()), "连接中断，正在重试");
}

// The 5 seconds count from the failure, not from the refresh tick before it.
TEST_F(MacPeerServiceTest, ARetryComesNoEarlierThanFiveSecondsAfterTheFailure) {
    TestRelayConnection* connection = registered();
    ASSERT_TRUE(connection);
    m_now += 3000;
    connection->sendControl({{"t", str("error")}, {"message", str("nope")}});
    ASSERT_TRUE(waitFor([&] { return m_service->statuses().value(scope()) == "连接中断，正在重试"; }));
    m_now += 4999;
    m_service->refresh({*m_profile});
    EXPECT_EQ(m_service->statuses().value(scope()), "连接中断，正在重试");
    EXPECT_FALSE(m_service->link(scope())->currentClient());
    m_now += 1;
    m_service->refresh({*m_profile});
    EXPECT_EQ(m_service->statuses().value(scope()), "正在连接");
    EXPECT_TRUE(m_server.waitForConnection());
}

TEST(MacPeerServiceFile, AnUnreadableFileClosesTheFeatureAndStaysAsItIs) {
    QTemporaryDir tmp;
    const QString path = tmp.filePath("mac-peer.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{\"version\":1,");
    file.close();
    MacPeerService service(path);
    EXPECT_FALSE(service.isValid());
    EXPECT_EQ(service.error(),
              QString("Peer 配置读取失败，已停止开放；请检查 mac-peer.json，不会重置现有授权。"));
    TestRelayServer server;
    ConnectionSettings profile = server.profile(ConnectionMode::direct);
    profile.hostID = "h";
    service.refresh({profile});
    EXPECT_EQ(service.linkCount(), 0);
    service.setPermission(MacPeerPermission{}, profile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "{\"version\":1,");
}

// Runs as a child of the next test, whose system bus has the stand-in as its only hostnamed.
TEST(PeerRegistrationBesideASlowHostnamed, RegistersUnderTheHostNameWithoutWaiting) {
    if (!vltest::isChild("slow-hostnamed")) {
        GTEST_SKIP() << "runs only as the child process of MacPeerServiceName.NeverWaitsForTheComputersName";
    }
    vltest::HostnamedStandIn hostnamed(qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"));
    ASSERT_TRUE(hostnamed.registered);
    QTemporaryDir tmp;
    TestRelayServer server;
    server.on("agents", [](TestRelayConnection& connection, const MessagePackValue::Map&) {
        connection.sendControl({{"t", str("agents_result")}, {"agents", MessagePackValue::fromArray({})}});
    });
    MacPeerService service(tmp.filePath(".vantraloom/mac-peer.json"));
    QList<ConnectionSettings> profiles;
    // Adds a Host as the user does and gives the name this computer registered with on its link.
    const auto registeredName = [&]() -> std::optional<QString> {
        ConnectionSettings profile = server.profile(ConnectionMode::direct);
        profile.hostID = QString("host-%1").arg(profiles.size() + 1);
        profiles.append(profile);
        service.refresh(profiles);
        TestRelayConnection* connection = server.waitForConnection();
        const auto registration = connection ? connection->waitForControl("peer_register") : std::nullopt;
        const MessagePackValue name = registration ? registration->value("name") : MessagePackValue();
        return name.asString() ? std::optional(*name.asString()) : std::nullopt;
    };
    // The links' clients start the one read of the pretty name; links register under the host
    // name whether hostnamed has answered or not: the pretty name, once known, does not rename
    // this computer among its peers.
    const QString expected = QSysInfo::machineHostName().trimmed() + " · Mac App";
    hostnamed.expectUsesNeverWait(registeredName, expected, expected);
}

TEST(MacPeerServiceName, NeverWaitsForTheComputersName) {
    const auto child = vltest::runChildTest(
        "PeerRegistrationBesideASlowHostnamed.RegistersUnderTheHostNameWithoutWaiting", "slow-hostnamed",
        {{"DBUS_SYSTEM_BUS_ADDRESS", vltest::busWithoutServicesAddress()}});
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

} // namespace
