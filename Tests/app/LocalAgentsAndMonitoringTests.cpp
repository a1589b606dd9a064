#include "ModelFixture.h"
#include "Support/FakeNotificationServer.h"
#include "Support/PrivateBus.h"
#include "chat/MacNotificationCoordinator.h"
#include "platform/Notifications.h"

#include <QSignalSpy>

namespace {

void writeContext(const QString& path, qint64 generatedAt) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral(R"({"generatedAt":%1,"records":[
        {"sessionId":"c1","source":"pty","status":"waiting","lastSeenAt":1,"statusChangedAt":0,"present":true},
        {"sessionId":"herdr:p9","source":"herdr","status":"waiting","lastSeenAt":1,"statusChangedAt":0,"present":true},
        {"sessionId":"c2","source":"pty","status":"waiting","lastSeenAt":1,"statusChangedAt":0,"present":false}]})")
                   .arg(generatedAt)
                   .toUtf8());
}

AgentRecord herdrPane(const QString& id) {
    AgentRecord record;
    record.sessionId = "herdr:" + id;
    record.source = "herdr";
    record.status = "working";
    return record;
}

} // namespace

TEST(LocalAgents, FreshContextRecordsJoinTheLoadersAndOnlyWhileThisComputerIsSelected) {
    struct Case {
        qint64 ageMs;
        bool taken;
    };
    for (const Case c : {Case{30000, true}, Case{31000, false}, Case{-5000, true}, Case{-6000, false}}) {
        SCOPED_TRACE(c.ageMs);
        ModelFixture f;
        writeContext(f.folder.filePath("context.json"), f.now.toMSecsSinceEpoch() - c.ageMs);
        ControlCenterModel::Options o = f.options();
        o.startServices = false;
        o.profiles = QList<ConnectionSettings>();
        o.loadLocalAgents = [] { return QList<AgentRecord>{herdrPane("p1")}; };
        ControlCenterModel model(std::move(o));
        ASSERT_TRUE(QTest::qWaitFor([&] { return model.state() == LoadState::ready(); }, deadline));
        QStringList ids;
        for (const AgentRecord& agent : model.agents())
            ids << agent.sessionId;
        EXPECT_EQ(ids, c.taken ? QStringList({"c1", "herdr:p1"}) : QStringList({"herdr:p1"}));
        EXPECT_EQ(model.liveLocalAgents(), model.agents());
    }
}

TEST(LocalAgents, LoaderFailureShowsItsTextWithTheContextRecords) {
    ModelFixture f;
    writeContext(f.folder.filePath("context.json"), f.now.toMSecsSinceEpoch());
    ControlCenterModel::Options o = f.options();
    o.startServices = false;
    o.profiles = QList<ConnectionSettings>();
    o.loadLocalAgents = []() -> QList<AgentRecord> { throw vl::Error("无法连接本机 Herdr。"); };
    ControlCenterModel model(std::move(o));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.state().kind() == LoadState::Kind::error; }, deadline));
    EXPECT_EQ(model.state().message(), "无法连接本机 Herdr。");
    ASSERT_EQ(model.agents().size(), 1);
    EXPECT_EQ(model.agents()[0].sessionId, "c1");
}

TEST(PhoneHub, DescriptionsAndTheProbeOfAFakeTool) {
    EXPECT_EQ(ControlCenterModel::describePhoneHub(0, "no client attached"), "Phone / Watch Hub online");
    EXPECT_EQ(ControlCenterModel::describePhoneHub(1, "Error: NO CLIENT ATTACHED"),
              "Phone / Watch Hub offline");
    EXPECT_EQ(ControlCenterModel::describePhoneHub(2, "no App Device"), "Phone / Watch Hub offline");
    EXPECT_EQ(ControlCenterModel::describePhoneHub(-1, ""), "Host bridge unavailable");

    QTemporaryDir folder;
    const QString tool = folder.filePath("vl");
    const auto script = [&tool](const QByteArray& body) {
        QFile file(tool);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    // Errors are read with the output, and more than a pipe holds does not stall the child.
    script("echo 'no client attached' >&2\nhead -c 300000 /dev/zero | tr '\\0' x\nexit 1\n");
    auto result = ControlCenterModel::runAndCapture(tool, {}, std::chrono::seconds(10));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output.size(), 300000 + 19);
    EXPECT_EQ(ControlCenterModel::describePhoneHub(result.exitCode, result.output),
              "Phone / Watch Hub offline");
    // A hang is ended at the limit.
    script("trap '' TERM\nsleep 30\n");
    result = ControlCenterModel::runAndCapture(tool, {}, std::chrono::milliseconds(200));
    EXPECT_NE(result.exitCode, 0);
    EXPECT_EQ(ControlCenterModel::describePhoneHub(result.exitCode, result.output),
              "Host bridge unavailable");
    EXPECT_EQ(
        ControlCenterModel::runAndCapture(folder.filePath("missing"), {}, std::chrono::seconds(1)).exitCode,
        -1);
}

TEST(NotificationMonitoring, OneMonitorPerProfileWhileOnAndHostListsMergeWithoutSelecting) {
    ModelFixture f;
    f.defaults.setValue("agentNotificationsEnabled", true);
    f.server.answer("session_list",
                    {{"t", str("session_list_result")}, {"sessions", sessions({{"s1", "working"}})}});
    const ConnectionSettings relay = f.server.profile(ConnectionMode::direct);
    const ConnectionSettings other = lanProfile("ws://127.0.0.1:1", "other");
    MacConnectionStore(f.service).save({relay, other});
    vl::MacNotificationCoordinator coordinator(new vl::Notifications(vltest::privateBus()), &f.defaults);
    ControlCenterModel::Options o = f.options();
    o.notifications = &coordinator;
    ControlCenterModel model(std::move(o));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.loadingConnections(); }, deadline));
    EXPECT_EQ(model.monitors().size(), 2);
    EXPECT_EQ(model.activeProfileID(), std::nullopt);

    TestRelayConnection* peer = f.connectedPeer();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->waitForControl("session_list", 1, deadline).has_value());

    // A Host list from a monitor is merged and saved; the selection stays.
    peer->sendControl({{"t", str("host_list_result")},
                       {"hosts", V::fromArray({V::fromMap({{"hostId", str("A")}, {"name", str("Alpha")}})})},
                       {"selectedHostId", str("A")}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.profiles()[0].hostID == "A"; }, deadline));
    EXPECT_EQ(model.activeProfileID(), std::nullopt);
    EXPECT_EQ(MacConnectionStore(f.service).load().profiles(), model.profiles());

    // The edited profile's monitor is replaced; a removed profile's is dropped; switching
    // notifications off drops them all.
    model.refresh();
    EXPECT_EQ(model.monitors().size(), 2);
    EXPECT_EQ(model.monitors().value(relay.profileID)->profile(), model.profiles()[0]);
    model.removeProfile(other.profileID);
    EXPECT_EQ(model.monitors().size(), 1);
    f.defaults.setValue("agentNotificationsEnabled", false);
    model.refresh();
    EXPECT_TRUE(model.monitors().isEmpty());
    model.disconnectTerminals();
}

TEST(NotificationMonitoring, StatusChangesOfAMonitoredHostBecomeDesktopNotifications) {
    vltest::FakeNotificationServer notificationServer;
    ASSERT_TRUE(notificationServer.isRegistered());
    ModelFixture f;
    f.defaults.setValue("agentNotificationsEnabled", true);
    QString status = "working";
    f.server.on("session_list", [&status](TestRelayConnection& connection, const Map&) {
        connection.sendControl({{"t", str("session_list_result")},
                                {"sessions", V::fromArray({V::fromMap({{"sessionId", str("s1")},
                                                                       {"command", str("zsh")},
                                                                       {"name", str("Fixer")},
                                                                       {"status", str(status)}})})}});
    });
    const ConnectionSettings relay = f.server.profile(ConnectionMode::direct);
    vl::MacNotificationCoordinator coordinator(new vl::Notifications(vltest::privateBus()), &f.defaults,
                                               [] { return false; });
    ControlCenterModel::Options o = f.options();
    o.notifications = &coordinator;
    o.profiles = QList<ConnectionSettings>{relay};
    ControlCenterModel model(std::move(o));
    TestRelayConnection* peer = f.connectedPeer();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->waitForControl("session_list", 1, deadline).has_value());
    // The first list of a scope notifies nothing.
    QTest::qWait(100);
    EXPECT_TRUE(notificationServer.calls.isEmpty());

    status = "waiting";
    f.now = f.now.addMSecs(3000);
    model.refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return notificationServer.calls.size() == 1; }, deadline));
    EXPECT_TRUE(notificationServer.calls[0].summary.contains("Fixer") ||
                notificationServer.calls[0].body.contains("Fixer"));
    // The same status again notifies nothing more.
    f.now = f.now.addMSecs(3000);
    model.refresh();
    ASSERT_TRUE(peer->waitForControl("session_list", 3, deadline).has_value());
    QTest::qWait(200);
    EXPECT_EQ(notificationServer.calls.size(), 1);
    model.disconnectTerminals();
}
