#include "connections/MacHTTPConnectionProbe.h"

#include "Shared/profile/ConnectionSettings.h"
#include "Shared/transport/DirectSocketError.h"
#include "Support/QtPrinters.h"
#include "Support/ScriptedTcpServer.h"

#include <QTcpServer>
#include <QTest>

#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::MacHTTPConnectionProbe;
using vl::PlatformError;
using vltest::ScriptedConnection;
using vltest::ScriptedTcpServer;
using namespace std::chrono_literals;

namespace {

using Observation = MacHTTPConnectionProbe::Observation;

ConnectionSettings profile(const QString& url, std::optional<ConnectionMode> mode = std::nullopt) {
    return ConnectionSettings(QUuid::createUuid(), url, {}, QStringLiteral("secret"), {}, {}, mode);
}

// One run of the probe and what its completion received.
struct ProbeRun {
    QObject context;
    int calls = 0;
    std::optional<MacHTTPConnectionProbe::Result> result;

    ProbeRun(const ConnectionSettings& settings, std::stop_token stop = {},
             MacHTTPConnectionProbe::Limits limits = {}) {
        MacHTTPConnectionProbe::run(
            settings, &context,
            [this](const MacHTTPConnectionProbe::Result& r) {
                ++calls;
                result = r;
            },
            stop, limits);
        EXPECT_EQ(calls, 0) << "answered from inside run()";
    }

    bool wait() {
        return QTest::qWaitFor([&] { return calls > 0; }, 10000);
    }

    Observation observation() {
        EXPECT_TRUE(wait());
        EXPECT_EQ(calls, 1);
        if (!result || !std::holds_alternative<Observation>(*result)) {
            ADD_FAILURE() << "no observation";
            return {};
        }
        return std::get<Observation>(*result);
    }

    PlatformError error() {
        EXPECT_TRUE(wait());
        if (!result || !std::holds_alternative<PlatformError>(*result)) {
            ADD_FAILURE() << "no error";
            return PlatformError::url(PlatformError::unknown);
        }
        return std::get<PlatformError>(*result);
    }
};

QByteArray expectedRequest(const QString& hostField) {
    return "HEAD /.well-known/vantraloom HTTP/1.1\r\nHost: " + hostField.toUtf8() +
           "\r\nConnection: close\r\n\r\n";
}

QString stageOf(const PlatformError& error) {
    return vl::DirectSocketError::stage(error).value_or(QString());
}

} // namespace

TEST(HTTPIdentificationProbe, AnswersAreReadFromTheHeadAlone) {
    struct Case {
        const char* name;
        QByteArray response;
        qint64 status;
        bool identified;
        QString summary;
    };
    const QString notConfirmed = QStringLiteral("HTTP 200，端口可达，但尚未确认是 VantraLoom 服务");
    const QList<Case> cases = {
        {"identified", "HTTP/1.1 200 OK\r\nX-VantraLoom-Service: relay-v1\r\nContent-Length: 4\r\n\r\nbody",
         200, true, QStringLiteral("HTTP 200，已识别 VantraLoom 服务")},
        {"header name in any case", "HTTP/1.0 200 OK\r\nx-VANTRALOOM-service:  relay-v1 \r\n\r\n", 200, true,
         QStringLiteral("HTTP 200，已识别 VantraLoom 服务")},
        {"header absent", "HTTP/1.1 200 OK\r\nServer: nginx\r\n\r\n", 200, false, notConfirmed},
        {"value in another case", "HTTP/1.1 200 OK\r\nX-VantraLoom-Service: Relay-V1\r\n\r\n", 200, false,
         notConfirmed},
        {"header repeated",
         "HTTP/1.1 200 OK\r\nX-VantraLoom-Service: relay-v1\r\nX-VantraLoom-Service: relay-v1\r\n\r\n", 200,
         false, notConfirmed},
        {"upgrade required", "HTTP/1.1 426 Upgrade Required\r\nX-VantraLoom-Service: relay-v1\r\n\r\n", 426,
         false, QStringLiteral("HTTP 426，端口响应了 WebSocket 升级要求")},
        {"not found", "HTTP/1.1 404 Not Found\r\n\r\n", 404, false,
         QStringLiteral("HTTP 404，端口可达，但尚未确认是 VantraLoom 服务")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTcpServer server(QHostAddress(QStringLiteral("127.0.0.1")));
        ProbeRun run(profile(server.url(QString())));
        ScriptedConnection* connection = server.nextConnection();
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(connection->readHead(),
                  expectedRequest(QStringLiteral("127.0.0.1:") + QString::number(server.port())));
        connection->write(c.response);

        const Observation observation = run.observation();
        EXPECT_EQ(observation.status, c.status);
        EXPECT_EQ(observation.serviceIdentified, c.identified);
        EXPECT_FALSE(observation.error.has_value());
        EXPECT_EQ(observation.summary(), c.summary);
        EXPECT_EQ(observation.fields(),
                  (vl::AppDiagnostics::Fields{{"serviceIdentified", c.identified ? "true" : "false"},
                                              {"httpStatus", QString::number(c.status)}}));
        // The probe hangs up once it has the head; it never reads a body.
        EXPECT_TRUE(connection->waitForDisconnected());
    }
}

TEST(HTTPIdentificationProbe, NonHTTPAnswerIsAnInvalidResponse) {
    const QString invalidSummary = QStringLiteral(
        "HTTP 检测未取得响应：端口返回了无效的 HTTP 响应，请确认地址和端口指向 VantraLoom 内网服务。 "
        "[NSURLErrorDomain/-1011]");
    for (const QByteArray& answer :
         {QByteArray("SSH-2.0-OpenSSH_9.2p1\r\n\r\n"), QByteArray("HTTP/2 200\r\n\r\n"),
          QByteArray("HTTP/1.1 200 OK\r\nno colon here\r\n\r\n")}) {
        SCOPED_TRACE(answer.toStdString());
        ScriptedTcpServer server;
        ProbeRun run(profile(server.url()));
        ScriptedConnection* connection = server.nextConnection();
        ASSERT_NE(connection, nullptr);
        ASSERT_FALSE(connection->readHead().isEmpty());
        connection->write(answer);

        const Observation observation = run.observation();
        EXPECT_FALSE(observation.status.has_value());
        EXPECT_FALSE(observation.serviceIdentified);
        ASSERT_TRUE(observation.error.has_value());
        EXPECT_TRUE(observation.error->isURLError(PlatformError::badServerResponse));
        EXPECT_EQ(stageOf(*observation.error), "http");
        EXPECT_EQ(observation.summary(), invalidSummary);
        EXPECT_EQ(observation.fields(),
                  (vl::AppDiagnostics::Fields{
                      {"serviceIdentified", "false"}, {"domain", "NSURLErrorDomain"}, {"code", "-1011"}}));
    }
}

TEST(HTTPIdentificationProbe, HeadSplitOverSeveralReadsIsAssembled) {
    ScriptedTcpServer server;
    ProbeRun run(profile(server.url()));
    ScriptedConnection* connection = server.nextConnection();
    ASSERT_NE(connection, nullptr);
    ASSERT_FALSE(connection->readHead().isEmpty());
    // The blank line itself is cut in two.
    for (const QByteArray& piece :
         {QByteArray("HTTP/1.1 200 OK\r\nX-VantraLoom-"), QByteArray("Service: relay-v1\r\n\r")}) {
        connection->write(piece);
        QTest::qWait(50);
        EXPECT_EQ(run.calls, 0);
    }
    connection->write("\n");
    const Observation observation = run.observation();
    EXPECT_EQ(observation.status, 200);
    EXPECT_TRUE(observation.serviceIdentified);
}

TEST(HTTPIdentificationProbe, HeadLimitIs16384BytesWithoutABlankLine) {
    ScriptedTcpServer server;
    ProbeRun run(profile(server.url()));
    ScriptedConnection* connection = server.nextConnection();
    ASSERT_NE(connection, nullptr);
    ASSERT_FALSE(connection->readHead().isEmpty());

    QByteArray head = "HTTP/1.1 200 OK\r\nX-Filler: ";
    head += QByteArray(MacHTTPConnectionProbe::maxHeadBytes - head.size(), 'a');
    ASSERT_EQ(head.size(), 16384);
    connection->write(head);
    QTest::qWait(200);
    EXPECT_EQ(run.calls, 0) << "16384 bytes without a blank line must still wait";

    connection->write("a");
    const Observation observation = run.observation();
    ASSERT_TRUE(observation.error.has_value());
    EXPECT_TRUE(observation.error->isURLError(PlatformError::badServerResponse));
    EXPECT_EQ(stageOf(*observation.error), "http");
    EXPECT_TRUE(connection->waitForDisconnected());
}

TEST(HTTPIdentificationProbe, NetworkFailuresAreObservationsNotErrors) {
    // Closed port: the refused connect with its errno underneath.
    {
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
        const QString url = QStringLiteral("ws://127.0.0.1:") + QString::number(closed.serverPort());
        closed.close();
        ProbeRun run(profile(url));
        const Observation observation = run.observation();
        EXPECT_FALSE(observation.status.has_value());
        ASSERT_TRUE(observation.error.has_value());
        EXPECT_TRUE(observation.error->isURLError(PlatformError::cannotConnectToHost));
        EXPECT_EQ(
            observation.summary(),
            QStringLiteral("HTTP 检测未取得响应：无法连接服务器端口，请检查 IP、端口、服务状态和防火墙。 "
                           "[NSURLErrorDomain/-1004 · POSIX %1]")
                .arg(ECONNREFUSED));
        EXPECT_EQ(observation.fields(),
                  (vl::AppDiagnostics::Fields{{"serviceIdentified", "false"},
                                              {"domain", "NSURLErrorDomain"},
                                              {"code", "-1004"},
                                              {"underlyingDomain", "NSPOSIXErrorDomain"},
                                              {"underlyingCode", QString::number(ECONNREFUSED)}}));
    }
    // The server hangs up before answering.
    {
        ScriptedTcpServer server;
        ProbeRun run(profile(server.url()));
        ScriptedConnection* connection = server.nextConnection();
        ASSERT_NE(connection, nullptr);
        ASSERT_FALSE(connection->readHead().isEmpty());
        connection->write("HTTP/1.1 200 OK\r\n");
        connection->socket()->disconnectFromHost();
        const Observation observation = run.observation();
        ASSERT_TRUE(observation.error.has_value());
        EXPECT_TRUE(observation.error->isURLError(PlatformError::networkConnectionLost));
        EXPECT_EQ(stageOf(*observation.error), "http");
        EXPECT_EQ(
            observation.summary(),
            QStringLiteral(
                "HTTP 检测未取得响应：网络连接中途断开，请检查网络和服务端状态。 [NSURLErrorDomain/-1005]"));
    }
}

TEST(HTTPIdentificationProbe, ServerThatNeverAnswersEndsAtTheDeadline) {
    EXPECT_EQ(MacHTTPConnectionProbe::Limits{}.deadline, 3000ms);

    ScriptedTcpServer server;
    ProbeRun run(profile(server.url()), {}, {300ms});
    ScriptedConnection* connection = server.nextConnection();
    ASSERT_NE(connection, nullptr);
    const Observation observation = run.observation();
    ASSERT_TRUE(observation.error.has_value());
    EXPECT_TRUE(observation.error->isURLError(PlatformError::timedOut));
    EXPECT_EQ(stageOf(*observation.error), "http");
    EXPECT_EQ(observation.summary(),
              QStringLiteral("HTTP 检测未取得响应：连接超时，请检查两台电脑之间的网络、端口和防火墙。 "
                             "[NSURLErrorDomain/-1001]"));
    EXPECT_FALSE(observation.fields().contains("httpStatus"));
    EXPECT_TRUE(connection->waitForDisconnected());
}

TEST(HTTPIdentificationProbe, OnlyPlainWsDirectEndpointsAreProbed) {
    ScriptedTcpServer server;
    const QString port = QString::number(server.port());
    const QList<ConnectionSettings> refused = {
        profile("wss://127.0.0.1:" + port),
        profile("ws://user@127.0.0.1:" + port, ConnectionMode::direct),
        profile("ws://:pw@127.0.0.1:" + port, ConnectionMode::direct),
        profile("ws://127.0.0.1:" + port, ConnectionMode::relay),
        profile("ws://127.0.0.1:" + port + "/a b", ConnectionMode::direct),
        profile("ws://[]:" + port, ConnectionMode::direct),
        profile("ws://127.0.0.1:70000", ConnectionMode::direct),
        profile("http://127.0.0.1:" + port, ConnectionMode::direct),
    };
    for (const ConnectionSettings& settings : refused) {
        SCOPED_TRACE(settings.relayURL.toStdString());
        ProbeRun run(settings);
        const PlatformError error = run.error();
        EXPECT_TRUE(error.isURLError(PlatformError::badURL));
        EXPECT_TRUE(error.userInfo().isEmpty());
    }
    EXPECT_EQ(server.nextConnection(200), nullptr);

    // The scheme in capitals and white space around the URL are fine.
    ProbeRun run(profile("  WS://127.0.0.1:" + port + "/\n", ConnectionMode::direct));
    ScriptedConnection* connection = server.nextConnection();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->readHead(), expectedRequest("127.0.0.1:" + port));
}

TEST(HTTPIdentificationProbe, IPv6LiteralIsBracketedInTheHostHeader) {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHostIPv6)) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    probe.close();
    ScriptedTcpServer server(QHostAddress::LocalHostIPv6);
    const QString port = QString::number(server.port());
    ProbeRun run(profile("ws://[::1]:" + port, ConnectionMode::direct));
    ScriptedConnection* connection = server.nextConnection();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->readHead(), expectedRequest("[::1]:" + port));
    connection->write("HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(run.observation().status, 204);
}

TEST(HTTPIdentificationProbe, CancellationEndsTheProbeAndOpensNothingWhenEarly) {
    // Cancelled before the call: nothing is opened.
    {
        ScriptedTcpServer server;
        std::stop_source stop;
        stop.request_stop();
        ProbeRun run(profile(server.url()), stop.get_token());
        EXPECT_TRUE(run.error().isCancellation());
        EXPECT_EQ(server.nextConnection(200), nullptr);
    }
    // Cancelled from another thread while waiting for the answer: the connection is closed.
    {
        ScriptedTcpServer server;
        std::stop_source stop;
        ProbeRun run(profile(server.url()), stop.get_token());
        ScriptedConnection* connection = server.nextConnection();
        ASSERT_NE(connection, nullptr);
        ASSERT_FALSE(connection->readHead().isEmpty());
        std::thread([&] { stop.request_stop(); }).join();
        EXPECT_TRUE(run.error().isCancellation());
        EXPECT_TRUE(connection->waitForDisconnected());
        // A late answer changes nothing.
        connection->write("HTTP/1.1 200 OK\r\n\r\n");
        QTest::qWait(50);
        EXPECT_EQ(run.calls, 1);
    }
}

TEST(HTTPIdentificationProbe, DestroyingTheContextClosesTheConnectionWithoutAnAnswer) {
    ScriptedTcpServer server;
    int calls = 0;
    ScriptedConnection* connection = nullptr;
    {
        QObject context;
        MacHTTPConnectionProbe::run(profile(server.url()), &context,
                                    [&](const MacHTTPConnectionProbe::Result&) { ++calls; });
        connection = server.nextConnection();
        ASSERT_NE(connection, nullptr);
        ASSERT_FALSE(connection->readHead().isEmpty());
    }
    EXPECT_TRUE(connection->waitForDisconnected());
    connection->write("HTTP/1.1 200 OK\r\n\r\n");
    QTest::qWait(50);
    EXPECT_EQ(calls, 0);
}
