#include "connections/ConnectionHandshakeProbe.h"

#include "Support/QtPrinters.h"
#include "Support/TestRelayServer.h"

#include <QTest>

#include <gtest/gtest.h>
#include <memory>

using vl::ConnectionHandshakeProbe;
using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::ConnectionTestFailure;
using vl::ConnectionTestResult;
using vl::MessagePackValue;
using vl::PlatformError;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;
using namespace std::chrono_literals;

namespace {

constexpr int deadline = 60000;
using Map = MessagePackValue::Map;

MessagePackValue str(const QString& text) {
    return TestRelayServer::str(text);
}

MessagePackValue host(const QString& id, std::optional<MessagePackValue> name = std::nullopt) {
    Map fields{{"hostId", str(id)}};
    if (name) {
        fields.insert("name", *name);
    }
    return MessagePackValue::fromMap(fields);
}

Map hostList(MessagePackValue::Array hosts, std::optional<MessagePackValue> selected = std::nullopt) {
    Map fields{{"t", str("host_list_result")}, {"hosts", MessagePackValue::fromArray(std::move(hosts))}};
    if (selected) {
        fields.insert("selectedHostId", *selected);
    }
    return fields;
}

const Map sessionListResult{{"t", str("session_list_result")}, {"sessions", MessagePackValue::fromArray({})}};

const QString notOnline =
    QStringLiteral("服务器已连接，但目标 Host 不在线。请确认服务已就绪，或清空 Host ID 后重试。");
const QString timeoutText = QStringLiteral("连接超时，请检查服务器是否已开启、IP、端口和防火墙。");

// A relay that lists `hosts` after "hello" and answers "session_list".
void serveHosts(TestRelayServer& server, const Map& list) {
    server.on("hello", [list](TestRelayConnection& connection, const Map&) { connection.sendControl(list); });
    server.answer("session_list", sessionListResult);
}

// One probe run: its progress, the events of its client and its result.
struct ProbeRun {
    QStringList progress;
    QList<std::pair<QString, vl::AppDiagnostics::Fields>> events;
    std::optional<ConnectionTestResult> result;
    int calls = 0;
    std::stop_source stop;
    std::unique_ptr<ConnectionHandshakeProbe> probe;

    void start(const ConnectionSettings& settings, std::chrono::milliseconds limit = 12000ms) {
        probe = std::make_unique<ConnectionHandshakeProbe>(
            settings, QStringLiteral("ATTEMPT1-0000-0000-0000-000000000000"),
            [this](const QString& step) { progress.append(step); }, limit,
            [this](const QString& name, const vl::AppDiagnostics::Fields& fields) {
                events.append({name, fields});
            });
        probe->run(
            [this](const ConnectionTestResult& r) {
                ++calls;
                result = r;
            },
            stop.get_token());
        EXPECT_EQ(calls, 0);
    }

    bool wait() {
        return QTest::qWaitFor([&] { return calls > 0; }, deadline);
    }

    ConnectionSettings settings() {
        EXPECT_TRUE(wait());
        if (!result || !std::holds_alternative<ConnectionSettings>(*result)) {
            ADD_FAILURE() << "no success: "
                          << (result && std::holds_alternative<ConnectionTestFailure>(*result)
                                  ? std::get<ConnectionTestFailure>(*result).description().toStdString()
                                  : std::string("cancelled"));
            return ConnectionSettings({}, {}, {}, {}, {}, {}, {});
        }
        return std::get<ConnectionSettings>(*result);
    }

    QString failureText() {
        EXPECT_TRUE(wait());
        if (!result || !std::holds_alternative<ConnectionTestFailure>(*result)) {
            ADD_FAILURE() << "the probe did not fail";
            return {};
        }
        return std::get<ConnectionTestFailure>(*result).description();
    }
};

class HandshakeProbe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.isListening()) << server.errorText().toStdString();
        server.setSecret("pw");
    }

    ConnectionSettings profile(const QString& hostID = {}, const QString& hostName = {}) const {
        ConnectionSettings settings = server.profile(ConnectionMode::direct);
        settings.hostID = hostID;
        settings.hostName = hostName;
        return settings;
    }

    TestRelayServer server;
};

} // namespace

TEST_F(HandshakeProbe, FindsTheTargetHostAndReturnsItsIdAndName) {
    struct Case {
        const char* name;
        QString hostID;
        QString hostName;
        Map list;
        QString expectedID;
        QString expectedName;
    };
    const QList<Case> cases = {
        {"selected Host of a profile without one", "", "",
         hostList({host("h-1", str("one")), host("h-2", str("studio"))}, str("h-2")), "h-2", "studio"},
        {"the relay's selection wins", "h-1", "",
         hostList({host("h-1", str("one")), host("h-2", str("studio"))}, str("h-2")), "h-2", "studio"},
        {"no selection: the profile's Host", "h-1", "", hostList({host("h-2"), host("h-1", str("one"))}),
         "h-1", "one"},
        {"an empty selection is no selection", "h-1", "",
         hostList({host("h-2"), host("h-1", str("one"))}, str("")), "h-1", "one"},
        {"a selection that is no text", "h-1", "",
         hostList({host("h-1", str("one"))}, MessagePackValue::fromInt(2)), "h-1", "one"},
        {"a Host without a name is named by its id", "", "", hostList({host("h-3")}, str("h-3")), "h-3",
         "h-3"},
        {"an empty name too", "", "", hostList({host("h-3", str(""))}, str("h-3")), "h-3", "h-3"},
        {"a profile's own name is kept", "h-1", "Desk", hostList({host("h-1", str("one"))}), "h-1", "Desk"},
        {"elements that are no Host are skipped", "h-1", "",
         hostList({str("junk"), MessagePackValue::fromMap({{"hostId", MessagePackValue::fromInt(1)}}),
                   host("h-1", str("one"))}),
         "h-1", "one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelayServer relay;
        relay.setSecret("pw");
        serveHosts(relay, c.list);
        ConnectionSettings settings = relay.profile(ConnectionMode::direct);
        settings.hostID = c.hostID;
        settings.hostName = c.hostName;

        ProbeRun run;
        run.start(settings);
        const ConnectionSettings amended = run.settings();
        EXPECT_EQ(amended.hostID, c.expectedID);
        EXPECT_EQ(amended.hostName, c.expectedName);
        EXPECT_EQ(amended.relayURL, settings.relayURL);
        EXPECT_EQ(amended.secret, settings.secret);
        EXPECT_EQ(run.progress, (QStringList{"等待服务端密码验证请求…", "等待密码和 Host 验证结果…",
                                             "读取 Host 会话列表…"}));

        // The probe lets its connection go once it has its answer.
        TestRelayConnection* connection = relay.connection(0);
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(connection->controls("session_list").size(), 1);
        EXPECT_TRUE(connection->waitForDisconnected());
        EXPECT_EQ(connection->clientCloseCode(), 1000);
    }
}

TEST_F(HandshakeProbe, TargetHostMissingFromTheListFails) {
    const QList<std::pair<const char*, Map>> lists = {
        {"no selection, no Host with an empty id", hostList({host("h-1")})},
        {"selected Host not listed", hostList({host("h-1")}, str("h-9"))},
        {"no hosts at all", Map{{"t", str("host_list_result")}}},
        {"hosts that is no list", Map{{"t", str("host_list_result")}, {"hosts", str("h-1")}}},
    };
    for (const auto& [name, list] : lists) {
        SCOPED_TRACE(name);
        TestRelayServer relay;
        serveHosts(relay, list);
        ProbeRun run;
        run.start(relay.profile(ConnectionMode::direct));
        EXPECT_EQ(run.failureText(), QStringLiteral("等待密码和 Host 验证结果：") + notOnline);
        ASSERT_NE(relay.connection(0), nullptr);
        EXPECT_TRUE(relay.connection(0)->controls("session_list").isEmpty());
    }
}

TEST_F(HandshakeProbe, OnlyTheFirstHostListCountsAndAnEarlySessionListIsIgnored) {
    server.on("hello", [](TestRelayConnection& connection, const Map&) {
        connection.sendControl(sessionListResult); // before any Host list: ignored
        connection.sendControl(hostList({host("h-1", str("one"))}));
    });
    server.on("session_list", [](TestRelayConnection& connection, const Map&) {
        connection.sendControl(hostList({host("h-2")})); // after the target was found: ignored
        connection.sendControl(sessionListResult);
    });
    ProbeRun run;
    run.start(profile("h-1"));
    EXPECT_EQ(run.settings().hostID, "h-1");
}

TEST_F(HandshakeProbe, FailuresNameTheStepAndTheReason) {
    // Wrong password: the relay's "error" decides, before its close.
    {
        serveHosts(server, hostList({host("h-1")}));
        ConnectionSettings settings = profile("h-1");
        settings.secret = "wrong";
        ProbeRun run;
        run.start(settings);
        EXPECT_EQ(run.failureText(), QStringLiteral("等待密码和 Host 验证结果：认证失败，请核对连接密码。"));
    }
    // The client's own failure text: a password required and none configured.
    {
        ConnectionSettings settings = profile("h-1");
        settings.secret.clear();
        ProbeRun run;
        run.start(settings);
        EXPECT_EQ(run.failureText(), QStringLiteral("等待服务端密码验证请求：认证失败，请核对连接密码。"));
        EXPECT_EQ(run.progress, QStringList{"等待服务端密码验证请求…"});
    }
    // A server "error" without a text message.
    {
        TestRelayServer relay;
        relay.on("hello", [](TestRelayConnection& connection, const Map&) {
            connection.sendControl({{"t", str("error")}, {"message", MessagePackValue::fromInt(3)}});
        });
        ProbeRun run;
        run.start(relay.profile(ConnectionMode::direct));
        EXPECT_EQ(run.failureText(),
                  QStringLiteral("等待密码和 Host 验证结果：连接已断开，请检查服务器和 Host 是否在线。"));
    }
    // The server closes after the handshake.
    {
        TestRelayServer relay;
        relay.on("hello", [](TestRelayConnection& connection, const Map&) { connection.close(1000); });
        ProbeRun run;
        run.start(relay.profile(ConnectionMode::direct));
        EXPECT_EQ(run.failureText(),
                  QStringLiteral("等待密码和 Host 验证结果：服务器断开了连接，请检查内网服务状态。"));
    }
    // A frame that does not parse: the client's own failure text, described by its words.
    {
        TestRelayServer relay;
        relay.on("hello", [](TestRelayConnection& connection, const Map&) { connection.sendBinary("\x07"); });
        ProbeRun run;
        run.start(relay.profile(ConnectionMode::direct));
        EXPECT_EQ(run.failureText(),
                  QStringLiteral("等待密码和 Host 验证结果：连接已断开，请检查服务器和 Host 是否在线。"));
    }
    // The connection ends without a close frame: the client's transport error is described.
    {
        TestRelayServer relay;
        relay.on("hello", [](TestRelayConnection& connection, const Map&) { connection.abort(); });
        ProbeRun run;
        run.start(relay.profile(ConnectionMode::direct));
        EXPECT_EQ(run.failureText(),
                  QStringLiteral("等待密码和 Host 验证结果：网络连接中途断开，请检查网络和服务端状态。 "
                                 "[NSURLErrorDomain/-1005]"));
    }
}

TEST_F(HandshakeProbe, DeadlineEndsAServerThatNeverCompletes) {
    EXPECT_EQ(ConnectionHandshakeProbe::defaultDeadline, 12000ms);
    // No challenge ever comes.
    {
        TestRelayServer relay;
        relay.setSendsChallenge(false);
        ProbeRun run;
        run.start(relay.profile(ConnectionMode::direct), 400ms);
        EXPECT_EQ(run.failureText(), QStringLiteral("等待服务端密码验证请求：") + timeoutText);
        ASSERT_NE(relay.connection(0), nullptr);
        EXPECT_TRUE(relay.connection(0)->waitForDisconnected());
    }
    // Authenticated, but no Host list ever comes.
    {
        ProbeRun run;
        run.start(profile("h-1"), 2000ms);
        EXPECT_EQ(run.failureText(), QStringLiteral("等待密码和 Host 验证结果：") + timeoutText);
    }
    // The Host is listed, the session list never comes.
    {
        TestRelayServer relay;
        relay.on("hello", [](TestRelayConnection& connection, const Map&) {
            connection.sendControl(hostList({host("h-1")}));
        });
        ConnectionSettings settings = relay.profile(ConnectionMode::direct);
        settings.hostID = "h-1";
        ProbeRun run;
        // Long enough that a loaded machine still gets through the handshake before it ends.
        run.start(settings, 2000ms);
        EXPECT_EQ(run.failureText(), QStringLiteral("读取 Host 会话列表：") + timeoutText);
    }
}

TEST_F(HandshakeProbe, CancellationEndsTheProbeAndItsConnection) {
    server.on("hello", [](TestRelayConnection& connection, const Map&) {
        connection.sendControl(hostList({host("h-1")}));
    });
    ProbeRun run;
    run.start(profile("h-1"));
    TestRelayConnection* connection = server.waitForConnection();
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->waitForControl("session_list").has_value());
    run.stop.request_stop();
    ASSERT_TRUE(run.wait());
    ASSERT_TRUE(std::holds_alternative<PlatformError>(*run.result));
    EXPECT_TRUE(std::get<PlatformError>(*run.result).isCancellation());
    EXPECT_TRUE(connection->waitForDisconnected());
    // A late answer changes nothing.
    connection->sendControl(sessionListResult);
    QTest::qWait(50);
    EXPECT_EQ(run.calls, 1);

    // Cancelled before the run: nothing connects.
    TestRelayServer idle;
    ProbeRun early;
    early.stop.request_stop();
    early.start(idle.profile(ConnectionMode::direct));
    ASSERT_TRUE(early.wait());
    EXPECT_TRUE(std::get<PlatformError>(*early.result).isCancellation());
    EXPECT_EQ(idle.waitForConnection(200), nullptr);
}

TEST_F(HandshakeProbe, ClientEventsCarryTheTestsAttempt) {
    serveHosts(server, hostList({host("h-1")}));
    ProbeRun run;
    run.start(profile("h-1"));
    run.settings();
    QStringList names;
    for (const auto& [name, fields] : run.events) {
        names.append(name);
        EXPECT_EQ(fields.value("attempt"), "ATTEMPT1-0000-0000-0000-000000000000") << name.toStdString();
    }
    for (const char* expected :
         {"connection.connect", "connection.websocket_open", "connection.auth_challenge",
          "connection.hello_sent", "connection.host_list_result", "connection.session_list_result"}) {
        EXPECT_TRUE(names.contains(expected)) << expected;
    }
}
