#include "Support/QtPrinters.h"
#include "Support/TestRelayServer.h"
#include "app/MacHostMonitor.h"

#include <QTest>

#include <gtest/gtest.h>

using vl::AgentRecord;
using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::HostInfo;
using vl::MacHostMonitor;
using vl::MessagePackValue;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;
using Map = vl::MessagePackValue::Map;

namespace {

constexpr int deadline = 60000;

MessagePackValue str(const QString& text) {
    return MessagePackValue::fromString(text);
}

Map session(const QString& id, const QString& status) {
    return Map{{"sessionId", str(id)}, {"command", str("zsh")}, {"status", str(status)}};
}

// A monitor of the test relay whose listener calls see a clock the test moves.
struct Fixture {
    TestRelayServer server;
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    ConnectionSettings profile = server.profile(ConnectionMode::direct);
    std::unique_ptr<MacHostMonitor> monitor;
    QList<QList<AgentRecord>> snapshots;
    QList<QPair<QList<HostInfo>, QString>> hostLists;

    Fixture() {
        server.setSecret("pw");
        profile.secret = "pw";
        profile.hostID = "host-1";
        monitor = std::make_unique<MacHostMonitor>(profile, [this] { return now; });
        monitor->onSnapshot = [this](const QList<AgentRecord>& records) { snapshots.append(records); };
        monitor->onHosts = [this](const QList<HostInfo>& hosts, const QString& selected) {
            hostLists.append({hosts, selected});
        };
    }

    void advance(qint64 ms) {
        now = now.addMSecs(ms);
        monitor->poll(now);
    }
};

} // namespace

TEST(MacHostMonitor, PollsOneLastingConnectionForOrderedSessionLists) {
    Fixture f;
    ASSERT_TRUE(f.server.isListening()) << f.server.errorText().toStdString();
    f.server.answer(
        "session_list",
        Map{{"t", str("session_list_result")},
            {"sessions", MessagePackValue::fromArray({MessagePackValue::fromMap(session("a", "done")),
                                                      MessagePackValue::fromMap(session("b", "waiting"))})}});

    f.monitor->poll(f.now);
    ASSERT_NE(f.monitor->client(), nullptr);
    EXPECT_TRUE(f.monitor->isAwaitingSnapshot());
    EXPECT_EQ(f.monitor->responseDeadline(), f.now.addSecs(15));
    TestRelayConnection* peer = f.server.waitForConnection(deadline);
    ASSERT_NE(peer, nullptr);
    // The first request goes out as soon as the handshake is done, without a poll.
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.snapshots.size() == 1; }, deadline));
    EXPECT_EQ(f.snapshots[0].size(), 2);
    EXPECT_EQ(f.snapshots[0][0].sessionId, "b");
    EXPECT_FALSE(f.monitor->isAwaitingSnapshot());

    // The next poll asks again over the same connection.
    f.advance(3000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.snapshots.size() == 2; }, deadline));
    EXPECT_EQ(peer->controls("session_list").size(), 2);
    EXPECT_EQ(f.server.connectionCount(), 1);

    // A "session_list_result" without "sessions" is an empty list.
    f.server.answer("session_list", Map{{"t", str("session_list_result")}});
    f.advance(3000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.snapshots.size() == 3; }, deadline));
    EXPECT_TRUE(f.snapshots[2].isEmpty());

    // Host lists: a non-map element and one without "hostId" are skipped, an empty name falls back
    // to the id, and without "selectedHostId" the profile's host is the selected one.
    peer->sendControl(
        Map{{"t", str("host_list_result")},
            {"hosts", MessagePackValue::fromArray(
                          {MessagePackValue::fromMap({{"hostId", str("h1")}, {"name", str("")}}), str("junk"),
                           MessagePackValue::fromMap({{"name", str("x")}}),
                           MessagePackValue::fromMap({{"hostId", str("h2")}, {"name", str("Two")}})})}});
    peer->sendControl(
        Map{{"t", str("host_list_result")}, {"hosts", str("nope")}, {"selectedHostId", str("h2")}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.hostLists.size() == 2; }, deadline));
    EXPECT_EQ(f.hostLists[0].first, (QList<HostInfo>{{"h1", "h1"}, {"h2", "Two"}}));
    EXPECT_EQ(f.hostLists[0].second, "host-1");
    EXPECT_TRUE(f.hostLists[1].first.isEmpty());
    EXPECT_EQ(f.hostLists[1].second, "h2");

    f.monitor->disconnect();
    EXPECT_EQ(f.monitor->client(), nullptr);
    EXPECT_TRUE(peer->waitForDisconnected(deadline));
}

TEST(MacHostMonitor, SilentHostIsDroppedAfterFifteenSecondsAndRetriedSixLater) {
    Fixture f;
    f.server.setSendsChallenge(false); // the handshake never ends
    f.monitor->poll(f.now);
    TestRelayConnection* peer = f.server.waitForConnection(deadline);
    ASSERT_NE(peer, nullptr);

    f.advance(15000); // at the deadline: not yet late
    EXPECT_NE(f.monitor->client(), nullptr);
    f.advance(1);
    EXPECT_EQ(f.monitor->client(), nullptr);
    EXPECT_FALSE(f.monitor->isAwaitingSnapshot());
    const QDateTime droppedAt = f.now;
    EXPECT_EQ(f.monitor->retryAt(), droppedAt.addSecs(6));
    EXPECT_TRUE(peer->waitForDisconnected(deadline));

    f.advance(5999);
    EXPECT_EQ(f.monitor->client(), nullptr);
    f.advance(1);
    EXPECT_NE(f.monitor->client(), nullptr);
    EXPECT_NE(f.server.waitForConnection(deadline), nullptr);
}

TEST(MacHostMonitor, ErrorCloseAndRefusedSendEachRetrySixSecondsLater) {
    enum class Ending { serverError, serverClose, refusedSend };
    for (Ending ending : {Ending::serverError, Ending::serverClose, Ending::refusedSend}) {
        SCOPED_TRACE(int(ending));
        Fixture f;
        f.server.answer("session_list", Map{{"t", str("session_list_result")}});
        f.monitor->poll(f.now);
        TestRelayConnection* peer = f.server.waitForConnection(deadline);
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return f.snapshots.size() == 1; }, deadline));
        f.now = f.now.addSecs(2);

        switch (ending) {
        case Ending::serverError:
            peer->sendControl(Map{{"t", str("error")}, {"message", str("boom")}});
            break;
        case Ending::serverClose:
            peer->close(1000);
            break;
        case Ending::refusedSend:
            // The connection is gone without a report (closed by its owner): the next request
            // cannot be written.
            f.monitor->client()->disconnect();
            f.monitor->poll(f.now);
            break;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return f.monitor->client() == nullptr; }, deadline));
        EXPECT_FALSE(f.monitor->isReady());
        EXPECT_EQ(f.monitor->retryAt(), f.now.addSecs(6));
    }
}

TEST(MacHostMonitor, CallsFromAnotherClientChangeNothing) {
    Fixture f;
    f.monitor->poll(f.now);
    vl::VantraloomClient stranger(f.profile, nullptr);
    f.monitor->client(&stranger, vl::ConnectionState::disconnected());
    f.monitor->clientIsReady(&stranger);
    f.monitor->client(&stranger, vl::ControlMessage{Map{{"t", str("session_list_result")}}});
    EXPECT_NE(f.monitor->client(), nullptr);
    EXPECT_FALSE(f.monitor->isReady());
    EXPECT_TRUE(f.monitor->isAwaitingSnapshot());
    EXPECT_TRUE(f.snapshots.isEmpty());
    f.monitor->disconnect();
}
