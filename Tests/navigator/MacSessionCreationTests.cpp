#include "navigator/MacSessionCreation.h"

#include "Shared/client/VantraloomClient.h"
#include "Support/ChildTestProcess.h"
#include "Support/HostnamedStandIn.h"
#include "Support/PrivateBus.h"
#include "Support/TestRelayServer.h"
#include "platform/HostInformation.h"
#include "terminal/AttachmentTerminalView.h"
#include "terminal/TerminalSessionController.h"

#include <QLabel>
#include <QSysInfo>
#include <QTest>
#include <gtest/gtest.h>

using vl::MacSessionCreation;
using vl::MessagePackValue;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;
using Map = vl::MessagePackValue::Map;
using Phase = vl::MacSessionCreation::Phase;
using namespace std::chrono_literals;

namespace {

constexpr int deadline = 60000;

constexpr auto str = &TestRelayServer::str;

Map configInfo(const QStringList& names) {
    Map agents;
    for (const QString& name : names) {
        agents.insert(name, MessagePackValue::fromMap({}));
    }
    return {{QStringLiteral("t"), str(QStringLiteral("config_info"))},
            {QStringLiteral("agents"), MessagePackValue::fromMap(agents)}};
}

struct Creation : ::testing::Test {
    TestRelayServer server;
    std::unique_ptr<MacSessionCreation> creation;
    TestRelayConnection* peer = nullptr;
    std::optional<vl::AgentRecord> created;

    void SetUp() override {
        server.setSecret(QStringLiteral("pw"));
        auto profile = server.profile(vl::ConnectionMode::direct);
        profile.hostID = QStringLiteral("host-1");
        creation = std::make_unique<MacSessionCreation>(profile, QStringLiteral("build-box"));
        creation->setClientName(QStringLiteral("Test Box"));
        creation->onCreated = [this](const vl::AgentRecord& record) { created = record; };
    }

    bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, deadline); }

    // Connects and answers "config_get" with these agent names.
    void choosing(const QStringList& names) {
        creation->connect();
        peer = server.waitForConnection(deadline);
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE(peer->waitForControl(QStringLiteral("config_get"), 1, deadline));
        peer->sendControl(configInfo(names));
        ASSERT_TRUE(waitFor([&] { return creation->phase() == Phase::choosing; }));
    }
};

} // namespace

TEST_F(Creation, ListsTheHostsAgentsSortedAndPreselectsOne) {
    struct Case {
        QStringList names;
        QStringList sorted;
        QString preselected;
    };
    const std::vector<Case> cases = {
        {{}, {}, QString()},
        {{"zeta", "claude", "aider"}, {"aider", "claude", "zeta"}, "claude"},
        {{"zeta", "claude", "codex"}, {"claude", "codex", "zeta"}, "codex"},
        {{"zeta", "gemini"}, {"gemini", "zeta"}, "gemini"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.names.join(u',').toStdString());
        SetUp();
        choosing(item.names);
        EXPECT_EQ(creation->agents(), item.sorted);
        EXPECT_EQ(creation->agent(), item.preselected);
        // A second answer is ignored.
        peer->sendControl(configInfo({"other"}));
        QTest::qWait(30);
        EXPECT_EQ(creation->agents(), item.sorted);
    }
}

TEST_F(Creation, ValidatesTheChoiceAndSendsTheRequest) {
    choosing({"claude", "codex"});
    creation->setAgent(QStringLiteral("vim"));
    creation->create();
    EXPECT_EQ(creation->error(), QStringLiteral("请选择此 Host 已配置的 Agent。"));
    EXPECT_EQ(creation->phase(), Phase::choosing);

    creation->setAgent(QStringLiteral("claude"));
    creation->setDirectory(QStringLiteral("/") + QString(4096, QLatin1Char('d')));
    creation->create();
    EXPECT_EQ(creation->error(), QStringLiteral("工作目录无效或过长。"));
    creation->setDirectory(QStringLiteral("/srv/a") + QChar(u'\0'));
    creation->create();
    EXPECT_EQ(creation->error(), QStringLiteral("工作目录无效或过长。"));
    EXPECT_EQ(creation->phase(), Phase::choosing);

    const QString folder = QStringLiteral("/") + QString(4095, QLatin1Char('d'));
    creation->setDirectory(QStringLiteral("  ") + folder + QStringLiteral("\n"));
    creation->create();
    EXPECT_EQ(creation->phase(), Phase::creating);
    EXPECT_FALSE(creation->error());
    const auto request = peer->waitForControl(QStringLiteral("session_create"), 1, deadline);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->value(QStringLiteral("cols")).intValue(), 100);
    EXPECT_EQ(request->value(QStringLiteral("rows")).intValue(), 28);
    EXPECT_EQ(request->value(QStringLiteral("clientPlatform")), str(QStringLiteral("macos")));
    EXPECT_EQ(request->value(QStringLiteral("clientName")), str(QStringLiteral("Test Box")));
    EXPECT_EQ(request->value(QStringLiteral("agent")), str(QStringLiteral("claude")));
    EXPECT_EQ(request->value(QStringLiteral("cwd")), str(folder));

    // Cancel is ignored while creating.
    creation->cancel();
    EXPECT_NE(creation->client(), nullptr);
    EXPECT_TRUE(peer->isConnected());
}

TEST_F(Creation, APlainTerminalInTheDefaultFolderSendsNeitherAgentNorFolder) {
    choosing({"claude"});
    creation->setAgent(QString());
    creation->setDirectory(QStringLiteral("   "));
    creation->create();
    const auto request = peer->waitForControl(QStringLiteral("session_create"), 1, deadline);
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->contains(QStringLiteral("agent")));
    EXPECT_FALSE(request->contains(QStringLiteral("cwd")));
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("session_created"))},
                       {QStringLiteral("sessionId"), str(QStringLiteral("pty-9"))},
                       {QStringLiteral("sid"), MessagePackValue::fromDouble(9.0)}});
    ASSERT_TRUE(waitFor([&] { return creation->phase() == Phase::finished; }));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->name, QStringLiteral("Terminal"));
    EXPECT_FALSE(created->agent);
}

TEST_F(Creation, TheCreatedSessionTakesOverTheConnection) {
    choosing({"codex"});
    creation->create();
    ASSERT_TRUE(peer->waitForControl(QStringLiteral("session_create"), 1, deadline));
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("session_created"))},
                       {QStringLiteral("sessionId"), str(QStringLiteral("pty-7"))},
                       {QStringLiteral("sid"), MessagePackValue::fromInt(7)}});
    ASSERT_TRUE(waitFor([&] { return creation->phase() == Phase::finished; }));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->sessionId, QStringLiteral("pty-7"));
    EXPECT_EQ(created->source, QStringLiteral("pty"));
    EXPECT_EQ(created->name, QStringLiteral("codex"));
    EXPECT_EQ(created->status, QStringLiteral("ready"));
    EXPECT_EQ(creation->client(), nullptr);

    auto session = creation->takeCreatedSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->sid(), 7);
    EXPECT_EQ(session->status()->text(), QStringLiteral("已连接"));
    peer->sendPTYOutput(7, "new agent ready");
    ASSERT_TRUE(waitFor([&] {
        return session->terminal()->engine().rowText(0).contains(QStringLiteral("new agent ready"));
    }));
    session->terminal()->send("x");
    EXPECT_TRUE(peer->waitForFrame(TestRelayConnection::Frame::Kind::ptyInput, 1, deadline));
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_TRUE(peer->controls(QStringLiteral("attach")).isEmpty());
    creation->cancel(); // after success there is nothing left to close
    EXPECT_TRUE(peer->isConnected());
}

TEST_F(Creation, InvalidSessionIdentifiersFailTheCreation) {
    const std::vector<std::pair<const char*, Map>> cases = {
        {"sid 0",
         {{QStringLiteral("sessionId"), str(QStringLiteral("a"))},
          {QStringLiteral("sid"), MessagePackValue::fromInt(0)}}},
        {"negative",
         {{QStringLiteral("sessionId"), str(QStringLiteral("a"))},
          {QStringLiteral("sid"), MessagePackValue::fromInt(-3)}}},
        {"fraction",
         {{QStringLiteral("sessionId"), str(QStringLiteral("a"))},
          {QStringLiteral("sid"), MessagePackValue::fromDouble(2.5)}}},
        {"empty id",
         {{QStringLiteral("sessionId"), str(QString())},
          {QStringLiteral("sid"), MessagePackValue::fromInt(2)}}},
        {"above 16 bits",
         {{QStringLiteral("sessionId"), str(QStringLiteral("a"))},
          {QStringLiteral("sid"), MessagePackValue::fromInt(70000)}}},
    };
    for (const auto& [name, fields] : cases) {
        SCOPED_TRACE(name);
        SetUp();
        choosing({"codex"});
        creation->create();
        ASSERT_TRUE(peer->waitForControl(QStringLiteral("session_create"), 1, deadline));
        Map reply = fields;
        reply.insert(QStringLiteral("t"), str(QStringLiteral("session_created")));
        peer->sendControl(reply);
        ASSERT_TRUE(waitFor([&] { return creation->phase() == Phase::failed; }));
        EXPECT_FALSE(created);
        EXPECT_FALSE(creation->createdSession());
        if (QByteArray(name) == "above 16 bits") {
            EXPECT_TRUE(creation->error()->contains(QStringLiteral("会话可能已创建")));
        } else {
            EXPECT_EQ(creation->error(), QStringLiteral("Host 返回的会话标识无效，请刷新列表确认创建结果。"));
        }
        EXPECT_TRUE(peer->waitForDisconnected(deadline));
    }
}

TEST_F(Creation, ErrorsAndTimeoutsInEachPhase) {
    // No host id.
    auto hostless = server.profile(vl::ConnectionMode::direct);
    hostless.hostID = QStringLiteral("  ");
    MacSessionCreation unbound(hostless, QStringLiteral("relay"));
    unbound.connect();
    EXPECT_EQ(unbound.phase(), Phase::failed);
    EXPECT_EQ(unbound.error(), QStringLiteral("请先在列表中选择具体的 Host 标签，再新建对话。"));

    // "error" while connecting, then while creating.
    creation->connect();
    peer = server.waitForConnection(deadline);
    ASSERT_TRUE(peer && peer->waitForControl(QStringLiteral("config_get"), 1, deadline));
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("error"))}});
    ASSERT_TRUE(waitFor([&] { return creation->phase() == Phase::failed; }));
    EXPECT_EQ(creation->error(), QStringLiteral("Host 拒绝了连接，请检查 Host ID 和配对设置。"));

    SetUp();
    choosing({"codex"});
    creation->create();
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("error"))}});
    ASSERT_TRUE(waitFor([&] { return creation->phase() == Phase::failed; }));
    EXPECT_EQ(creation->error(),
              QStringLiteral("Host 无法创建会话，请检查 Agent 命令和 Host 上的工作目录，再刷新列表确认。"));

    // The connection lost while creating.
    SetUp();
    choosing({"codex"});
    creation->create();
    peer->close(1000);
    ASSERT_TRUE(waitFor([&] { return creation->phase() == Phase::failed; }));
    EXPECT_EQ(creation->error(),
              QStringLiteral("创建时连接中断。请刷新此 Host 的列表确认结果，不要直接重复创建。"));

    // Deadlines: a silent Host while connecting, and no result while creating.
    SetUp();
    server.setSendsChallenge(false);
    creation->setTimeouts(100ms, 100ms);
    creation->connect();
    ASSERT_NE(server.waitForConnection(deadline), nullptr);
    ASSERT_TRUE(waitFor([&] { return creation->phase() == Phase::failed; }));
    EXPECT_EQ(creation->error(), QStringLiteral("连接 Host 超时，请检查连接设置后重新打开新建对话。"));

    server.setSendsChallenge(true);
    SetUp();
    creation->setTimeouts(5s, 100ms);
    choosing({"codex"});
    creation->create();
    ASSERT_TRUE(waitFor([&] { return creation->phase() == Phase::failed; }));
    EXPECT_EQ(creation->error(),
              QStringLiteral("未收到创建结果。会话可能已创建，请刷新此 Host 的列表后确认，避免重复创建。"));
    // The first failure's text stays.
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("error"))}});
    QTest::qWait(50);
    EXPECT_EQ(creation->error(),
              QStringLiteral("未收到创建结果。会话可能已创建，请刷新此 Host 的列表后确认，避免重复创建。"));
}

// MARK: - The computer's name, beside a hostnamed that does not answer

// Runs as a child of the next test, whose system bus has the stand-in as its only hostnamed.
TEST(SessionCreationBesideASlowHostnamed, NamesThisComputerWithoutWaiting) {
    if (!vltest::isChild(QStringLiteral("slow-hostnamed"))) {
        GTEST_SKIP() << "runs only as the child process of SessionCreation.NeverWaitsForTheComputersName";
    }
    vltest::HostnamedStandIn hostnamed(qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"));
    ASSERT_TRUE(hostnamed.registered);
    TestRelayServer server;
    ASSERT_TRUE(server.isListening());
    auto profile = server.profile(vl::ConnectionMode::direct);
    profile.hostID = QStringLiteral("host-1");
    // Creates a session as the user does and gives the name its request introduced this computer by.
    const auto clientName = [&]() -> std::optional<QString> {
        MacSessionCreation creation(profile, QStringLiteral("build-box"));
        creation.connect();
        TestRelayConnection* peer = server.waitForConnection(deadline);
        if (!peer || !peer->waitForControl(QStringLiteral("config_get"), 1, deadline)) {
            return std::nullopt;
        }
        peer->sendControl(configInfo({QStringLiteral("claude")}));
        if (!QTest::qWaitFor([&] { return creation.phase() == Phase::choosing; }, deadline)) {
            return std::nullopt;
        }
        creation.create();
        const auto request = peer->waitForControl(QStringLiteral("session_create"), 1, deadline);
        const MessagePackValue name =
            request ? request->value(QStringLiteral("clientName")) : MessagePackValue();
        return name.asString() ? std::optional(*name.asString()) : std::nullopt;
    };
    const QString hostName = QSysInfo::machineHostName().trimmed();
    // Sessions created while hostnamed holds the name introduce this computer by its host name.
    hostnamed.expectUsesNeverWait(clientName, hostName.isEmpty() ? QStringLiteral("电脑") : hostName,
                                  QStringLiteral("Stand-in Laptop"));
}

TEST(SessionCreation, NeverWaitsForTheComputersName) {
    const auto child = vltest::runChildTest(
        QStringLiteral("SessionCreationBesideASlowHostnamed.NamesThisComputerWithoutWaiting"),
        QStringLiteral("slow-hostnamed"),
        {{QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), vltest::busWithoutServicesAddress()}});
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}
