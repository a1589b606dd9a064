#include "connections/MacConnectionTest.h"

#include "Shared/profile/ConnectionSettings.h"
#include "Support/QtPrinters.h"
#include "Support/ScriptedTcpServer.h"
#include "Support/TestCertificate.h"
#include "Support/TestRelayServer.h"
#include "Support/TlsTestServer.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <cerrno>
#include <gtest/gtest.h>

using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::ConnectionTestFailure;
using vl::ConnectionTestResult;
using vl::MacConnectionTest;
using vl::PlatformError;
using vltest::ScriptedConnection;
using vltest::ScriptedTcpServer;
using namespace std::chrono_literals;

namespace {

constexpr int deadline = 60000;

ConnectionSettings profile(const QString& url, std::optional<ConnectionMode> mode = std::nullopt) {
    return ConnectionSettings(QUuid::createUuid(), url, {}, QStringLiteral("pw"), {}, {}, mode);
}

struct Event {
    QString name;
    vl::AppDiagnostics::Fields fields;
};

// One run of the test: its progress texts, diagnostic events and result.
struct StagedRun {
    QObject context;
    QStringList progress;
    QList<Event> events;
    std::optional<ConnectionTestResult> result;
    int calls = 0;
    std::stop_source stop;

    void start(const ConnectionSettings& settings, bool discoverCertificate,
               MacConnectionTest::Options options = {}) {
        options.record = [this](const QString& name, const vl::AppDiagnostics::Fields& fields) {
            events.append({name, fields});
        };
        MacConnectionTest::run(
            settings, discoverCertificate, &context, [this](const QString& text) { progress.append(text); },
            [this](const ConnectionTestResult& r) {
                ++calls;
                result = r;
            },
            stop.get_token(), options);
        EXPECT_EQ(calls, 0);
    }

    bool wait() {
        return QTest::qWaitFor([&] { return calls > 0; }, deadline);
    }

    QString failureText() {
        EXPECT_TRUE(wait());
        EXPECT_EQ(calls, 1);
        if (!result || !std::holds_alternative<ConnectionTestFailure>(*result)) {
            ADD_FAILURE() << "the test did not fail";
            return {};
        }
        return std::get<ConnectionTestFailure>(*result).description();
    }

    bool cancelled() {
        EXPECT_TRUE(wait());
        return result && std::holds_alternative<PlatformError>(*result) &&
               std::get<PlatformError>(*result).isCancellation();
    }

    QStringList testEvents() const {
        QStringList names;
        for (const Event& event : events) {
            if (event.name.startsWith(QLatin1String("connection_test."))) {
                names.append(event.name);
            }
        }
        return names;
    }

    const Event* find(const QString& name) const {
        for (const Event& event : events) {
            if (event.name == name) {
                return &event;
            }
        }
        return nullptr;
    }

    // The attempt shared by every event of the run; checks that it is shared.
    QString attempt() const {
        const QString first = events.isEmpty() ? QString() : events.first().fields.value("attempt");
        for (const Event& event : events) {
            EXPECT_EQ(event.fields.value("attempt"), first) << event.name.toStdString();
        }
        return first;
    }

    // "\n诊断编号：<the first 8 characters of the attempt>，可在设置 → 诊断导出日志。"
    QString diagnosticLine() const {
        return QStringLiteral("\n诊断编号：") + attempt().left(8) +
               QStringLiteral("，可在设置 → 诊断导出日志。");
    }
};

QString closedPortURL() {
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    const QString url = QStringLiteral("ws://127.0.0.1:") + QString::number(closed.serverPort());
    closed.close();
    return url;
}

} // namespace

TEST(StagedConnectionTest, CertificateStepOnANonLANURLFailsWithTheBadURLText) {
    StagedRun run;
    run.start(profile("wss://relay.example.com/r/abc", ConnectionMode::relay), true);
    const QString text = run.failureText();
    EXPECT_EQ(text,
              QStringLiteral("读取证书失败：网络请求失败。 [NSURLErrorDomain/-1000]") + run.diagnosticLine());
    EXPECT_EQ(run.progress, QStringList{"正在连接服务器并识别证书…"});
    EXPECT_EQ(run.testEvents(), (QStringList{"connection_test.started", "connection_test.failed"}));

    // The attempt is a fresh upper-case UUID, and the failure names its step.
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                    .match(run.attempt())
                    .hasMatch())
        << run.attempt().toStdString();
    const Event* failed = run.find("connection_test.failed");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->fields, (vl::AppDiagnostics::Fields{{"domain", "NSURLErrorDomain"},
                                                          {"code", "-1000"},
                                                          {"attempt", run.attempt()},
                                                          {"stage", "读取证书"}}));
    const Event* started = run.find("connection_test.started");
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->fields, (vl::AppDiagnostics::Fields{{"endpoint", "wss://relay.example.com:443"},
                                                           {"mode", "relay"},
                                                           {"hostConfigured", "false"},
                                                           {"passwordConfigured", "true"},
                                                           {"tlsPinConfigured", "false"},
                                                           {"attempt", run.attempt()}}));
}

TEST(StagedConnectionTest, ClosedPortShowsTheHTTPSummaryBeforeTheHandshakeFailure) {
    StagedRun run;
    run.start(profile(closedPortURL()), false);
    const QString text = run.failureText();
    const QString summary =
        QStringLiteral("HTTP 检测未取得响应：无法连接服务器端口，请检查 IP、端口、服务状态和防火墙。 "
                       "[NSURLErrorDomain/-1004 · POSIX %1]")
            .arg(ECONNREFUSED);
    EXPECT_EQ(run.progress, (QStringList{"正在检测 HTTP 服务…", summary, "正在建立连接…"}));
    EXPECT_EQ(text, summary + QStringLiteral("。\n建立 WebSocket 连接失败：建立 WebSocket 连接：") +
                        QStringLiteral("无法连接服务器端口，请检查 IP、端口、服务状态和防火墙。 "
                                       "[NSURLErrorDomain/-1004 · POSIX %1]")
                            .arg(ECONNREFUSED) +
                        run.diagnosticLine());
    EXPECT_EQ(run.testEvents(), (QStringList{"connection_test.started", "connection_test.http_started",
                                             "connection_test.http_result", "connection_test.failed"}));
    const Event* result = run.find("connection_test.http_result");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->fields.value("serviceIdentified"), "false");
    EXPECT_EQ(result->fields.value("code"), "-1004");
    EXPECT_EQ(run.find("connection_test.failed")->fields.value("stage"), "建立 WebSocket 连接");
    // The client's own events carry the test's attempt, so the whole run is found under one number.
    EXPECT_NE(run.find("connection.transport_failed"), nullptr);
    run.attempt();
}

TEST(StagedConnectionTest, ServerThatNeverAnswersEndsAtTheHandshakeDeadline) {
    EXPECT_EQ(MacConnectionTest::Options{}.handshakeDeadline, 12000ms);
    EXPECT_EQ(MacConnectionTest::Options{}.http.deadline, 3000ms);

    ScriptedTcpServer server;
    StagedRun run;
    MacConnectionTest::Options options;
    options.http.deadline = 200ms;
    options.handshakeDeadline = 600ms;
    run.start(profile(server.url(QString())), false, options);
    // The HTTP request, then the WebSocket upgrade: neither is ever answered.
    ScriptedConnection* http = server.nextConnection();
    ASSERT_NE(http, nullptr);
    ScriptedConnection* upgrade = server.nextConnection();
    ASSERT_NE(upgrade, nullptr);

    const QString summary = QStringLiteral(
        "HTTP 检测未取得响应：连接超时，请检查两台电脑之间的网络、端口和防火墙。 [NSURLErrorDomain/-1001]");
    EXPECT_EQ(run.failureText(),
              summary +
                  QStringLiteral(
                      "。\n建立 WebSocket 连接失败：建立 WebSocket 连接：连接超时，请检查服务器是否已开启、"
                      "IP、端口和防火墙。") +
                  run.diagnosticLine());
    EXPECT_EQ(run.progress, (QStringList{"正在检测 HTTP 服务…", summary, "正在建立连接…"}));
    EXPECT_TRUE(upgrade->waitForDisconnected());
}

TEST(StagedConnectionTest, PeerCloseAfterTheUpgradeNamesTheStepReached) {
    ScriptedTcpServer server;
    StagedRun run;
    run.start(profile(server.url(QString())), false);
    ScriptedConnection* http = server.nextConnection();
    ASSERT_NE(http, nullptr);
    ASSERT_FALSE(http->readHead().isEmpty());
    http->write("HTTP/1.1 200 OK\r\nX-VantraLoom-Service: relay-v1\r\n\r\n");

    ScriptedConnection* upgrade = server.nextUpgradedConnection();
    ASSERT_NE(upgrade, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.progress.contains("等待服务端密码验证请求…"); }, deadline));
    upgrade->write(ScriptedTcpServer::frame(0x88, QByteArray("\x03\xE8", 2)));

    EXPECT_EQ(run.failureText(),
              QStringLiteral(
                  "HTTP 200，已识别 VantraLoom 服务。\n等待服务端密码验证请求…失败：等待服务端密码验证请求："
                  "服务器断开了连接，请检查内网服务状态。") +
                  run.diagnosticLine());
    EXPECT_EQ(run.progress, (QStringList{"正在检测 HTTP 服务…", "HTTP 200，已识别 VantraLoom 服务",
                                         "正在建立连接…", "等待服务端密码验证请求…"}));
    const Event* result = run.find("connection_test.http_result");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->fields,
              (vl::AppDiagnostics::Fields{
                  {"serviceIdentified", "true"}, {"httpStatus", "200"}, {"attempt", run.attempt()}}));
    EXPECT_EQ(run.find("connection_test.failed")->fields.value("stage"), "等待服务端密码验证请求…");
}

TEST(StagedConnectionTest, CancellationReachesEveryProbe) {
    // The certificate probe: the TLS server never answers the ClientHello.
    {
        const vltest::TestCertificate certificate = vltest::TestCertificate::make();
        ASSERT_TRUE(certificate.isValid());
        vltest::TlsTestServer server(certificate);
        server.setSilent(true);
        ASSERT_TRUE(server.start());
        StagedRun run;
        run.start(profile(server.url()), true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.acceptedCount() > 0; }, deadline));
        run.stop.request_stop();
        EXPECT_TRUE(run.cancelled());
        EXPECT_EQ(run.testEvents(), (QStringList{"connection_test.started", "connection_test.cancelled"}));
        EXPECT_TRUE(QTest::qWaitFor([&] { return server.openCount() == 0; }, deadline));
    }
    // The HTTP probe: the request is never answered, and no handshake follows.
    {
        ScriptedTcpServer server;
        StagedRun run;
        run.start(profile(server.url(QString())), false);
        ScriptedConnection* http = server.nextConnection();
        ASSERT_NE(http, nullptr);
        ASSERT_FALSE(http->readHead().isEmpty());
        run.stop.request_stop();
        EXPECT_TRUE(run.cancelled());
        EXPECT_TRUE(http->waitForDisconnected());
        EXPECT_FALSE(run.progress.contains("正在建立连接…"));
        EXPECT_EQ(run.testEvents(), (QStringList{"connection_test.started", "connection_test.http_started",
                                                 "connection_test.cancelled"}));
        EXPECT_EQ(server.nextConnection(200), nullptr);
    }
    // The handshake probe: the upgrade is never answered.
    {
        ScriptedTcpServer server;
        StagedRun run;
        run.start(profile(server.url(QString())), false);
        ScriptedConnection* http = server.nextConnection();
        ASSERT_NE(http, nullptr);
        ASSERT_FALSE(http->readHead().isEmpty());
        http->write("HTTP/1.1 426 Upgrade Required\r\n\r\n");
        ScriptedConnection* upgrade = server.nextConnection();
        ASSERT_NE(upgrade, nullptr);
        ASSERT_FALSE(upgrade->readHead().isEmpty());
        run.stop.request_stop();
        EXPECT_TRUE(run.cancelled());
        EXPECT_TRUE(upgrade->waitForDisconnected());
        EXPECT_EQ(run.progress.value(1), "HTTP 426，端口响应了 WebSocket 升级要求");
        EXPECT_EQ(run.testEvents(),
                  (QStringList{"connection_test.started", "connection_test.http_started",
                               "connection_test.http_result", "connection_test.cancelled"}));
    }
    // Before the start: nothing is opened.
    {
        ScriptedTcpServer server;
        StagedRun run;
        run.stop.request_stop();
        run.start(profile(server.url(QString())), false);
        EXPECT_TRUE(run.cancelled());
        EXPECT_EQ(server.nextConnection(200), nullptr);
        EXPECT_FALSE(run.find("connection_test.failed"));
    }
}

TEST(StagedConnectionTest, DirectProfilePassesEveryStepAndComesBackAmended) {
    vltest::TestRelayServer relay;
    ASSERT_TRUE(relay.isListening());
    relay.setSecret("pw");
    relay.on("hello", [](vltest::TestRelayConnection& connection, const vl::MessagePackValue::Map&) {
        connection.sendControl({{"t", vltest::TestRelayServer::str("host_list_result")},
                                {"hosts", vl::MessagePackValue::fromArray({vl::MessagePackValue::fromMap(
                                              {{"hostId", vltest::TestRelayServer::str("h-1")},
                                               {"name", vltest::TestRelayServer::str("studio")}})})}});
    });
    relay.answer("session_list", {{"t", vltest::TestRelayServer::str("session_list_result")}});

    // White space around the texts never reaches the probes and is gone from the result.
    const ConnectionSettings given(QUuid::createUuid(), "  " + relay.url() + " \n", " h-1\t", "pw",
                                   "AB:CD-ef", " ", std::nullopt);
    StagedRun run;
    run.start(given, true);
    ASSERT_TRUE(run.wait());
    ASSERT_TRUE(std::holds_alternative<ConnectionSettings>(*run.result))
        << std::get<ConnectionTestFailure>(*run.result).description().toStdString();
    const ConnectionSettings amended = std::get<ConnectionSettings>(*run.result);
    EXPECT_EQ(amended.profileID, given.profileID);
    EXPECT_EQ(amended.relayURL, relay.url());
    EXPECT_EQ(amended.hostID, "h-1");
    EXPECT_EQ(amended.hostName, "studio");
    EXPECT_EQ(amended.tlsFingerprint, "abcdef");
    EXPECT_EQ(amended.secret, "pw");
    EXPECT_EQ(amended.mode, std::nullopt);

    ASSERT_EQ(run.progress.size(), 6) << run.progress.join(" | ").toStdString();
    EXPECT_EQ(run.progress[0], "正在检测 HTTP 服务…");
    EXPECT_TRUE(run.progress[1].startsWith("HTTP ")) << run.progress[1].toStdString();
    EXPECT_EQ(run.progress.mid(2), (QStringList{"正在建立连接…", "等待服务端密码验证请求…",
                                                "等待密码和 Host 验证结果…", "读取 Host 会话列表…"}));
    EXPECT_EQ(run.testEvents(), (QStringList{"connection_test.started", "connection_test.http_started",
                                             "connection_test.http_result", "connection_test.succeeded"}));
    run.attempt();

    vltest::TestRelayConnection* connection = relay.connection(0);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->hello().has_value());
    EXPECT_EQ(*connection->hello()->value("hostId").asString(), "h-1");
}

TEST(StagedConnectionTest, CertificateAndHTTPStepsRunOnlyWhereTheyApply) {
    // A relay profile: neither step, whatever the handshake then finds.
    // A direct wss profile with a stored fingerprint: no certificate step even when asked for.
    for (const ConnectionSettings& settings :
         {ConnectionSettings(QUuid::createUuid(), closedPortURL().replace("ws://", "wss://"), "h-1", "pw",
                             QString(64, u'a'), {}, ConnectionMode::relay),
          ConnectionSettings(QUuid::createUuid(), closedPortURL().replace("ws://", "wss://"), "h-1", "pw",
                             QString(64, u'a'), {}, ConnectionMode::direct)}) {
        SCOPED_TRACE(settings.relayURL.toStdString());
        StagedRun run;
        run.start(settings, true);
        ASSERT_TRUE(run.wait());
        EXPECT_EQ(run.progress.value(0), "正在建立连接…");
        EXPECT_FALSE(run.find("connection_test.http_started"));
    }
}

TEST(StagedConnectionTest, CertificateStepPinsTheServersCertificateEvenForAnUpperCaseScheme) {
    vltest::TestRelayServer relay(vltest::TestRelayServer::Security::tls);
    ASSERT_TRUE(relay.isListening()) << relay.errorText().toStdString();
    relay.setSecret("pw");
    relay.on("hello", [](vltest::TestRelayConnection& connection, const vl::MessagePackValue::Map&) {
        connection.sendControl({{"t", vltest::TestRelayServer::str("host_list_result")},
                                {"selectedHostId", vltest::TestRelayServer::str("h-7")},
                                {"hosts", vl::MessagePackValue::fromArray({vl::MessagePackValue::fromMap(
                                              {{"hostId", vltest::TestRelayServer::str("h-7")}})})}});
    });
    relay.answer("session_list", {{"t", vltest::TestRelayServer::str("session_list_result")}});

    // The profile accepts the scheme in any letter case, and so must every step of the test.
    for (const QString& scheme : {QStringLiteral("wss"), QStringLiteral("WSS"), QStringLiteral("Wss")}) {
        SCOPED_TRACE(scheme.toStdString());
        const QString url = scheme + relay.url().mid(3);
        const ConnectionSettings given(QUuid::createUuid(), url, {}, "pw", {}, {}, std::nullopt);
        ASSERT_FALSE(given.validationError().has_value()) << given.validationError()->toStdString();
        ASSERT_TRUE(given.isDirectConnection());

        StagedRun run;
        run.start(given, true);
        ASSERT_TRUE(run.wait());
        ASSERT_TRUE(std::holds_alternative<ConnectionSettings>(*run.result))
            << std::get<ConnectionTestFailure>(*run.result).description().toStdString();
        const ConnectionSettings amended = std::get<ConnectionSettings>(*run.result);
        EXPECT_EQ(amended.tlsFingerprint, relay.certificate().sha256Hex());
        EXPECT_EQ(amended.hostID, "h-7");
        EXPECT_EQ(amended.hostName, "h-7");
        EXPECT_EQ(amended.relayURL, url);
        EXPECT_EQ(run.progress,
                  (QStringList{"正在连接服务器并识别证书…", "正在建立连接…", "等待服务端密码验证请求…",
                               "等待密码和 Host 验证结果…", "读取 Host 会话列表…"}));
        EXPECT_EQ(run.testEvents(), (QStringList{"connection_test.started", "connection_test.succeeded"}));
    }
}
