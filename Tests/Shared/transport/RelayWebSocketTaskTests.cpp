#include "Shared/transport/RelayWebSocketTask.h"
#include "Support/ConnectProxy.h"
#include "Support/TestCertificate.h"
#include "Support/TlsTestServer.h"
#include "TransportTestHarness.h"

#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>

using namespace transporttest;
using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::PlatformError;
using vl::RelayWebSocket;
using vl::RelayWebSocketTask;
using vl::TransportMetrics;
using vltest::TestCertificate;
using vltest::TlsTestServer;

namespace {

const TestCertificate& certificate() {
    static const TestCertificate made = TestCertificate::make(QStringLiteral("Relay"));
    return made;
}

const QString room = QStringLiteral("/r/") + QString(64, u'a');

// The pin as a user may paste it: capitals in colon-separated pairs.
QString pastedPin() {
    QStringList pairs;
    const QString hex = certificate().sha256Hex().toUpper();
    for (qsizetype i = 0; i < hex.size(); i += 2) {
        pairs.append(hex.mid(i, 2));
    }
    return pairs.join(u':');
}

ConnectionSettings profile(const QString& url, const QString& secret = {}, const QString& pin = {},
                           std::optional<ConnectionMode> mode = std::nullopt) {
    return ConnectionSettings(QUuid::createUuid(), url, QStringLiteral("host-1"), secret, pin, QString(),
                              mode);
}

struct Log {
    std::vector<QString> sequence;
    std::vector<std::pair<int, QByteArray>> closes;
    std::vector<std::optional<PlatformError>> completions;
    std::vector<TransportMetrics> metrics;
};

struct Client {
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::shared_ptr<Results> results = std::make_shared<Results>();
    std::unique_ptr<RelayWebSocketTask> task;

    explicit Client(const ConnectionSettings& settings,
                    const std::function<void(RelayWebSocketTask::Configuration&)>& adjust = nullptr) {
        RelayWebSocketTask::Configuration configuration = RelayWebSocketTask::sessionConfiguration(settings);
        if (adjust) {
            adjust(configuration);
        }
        task = std::make_unique<RelayWebSocketTask>(configuration, RelayWebSocketTask::request(settings),
                                                    RelayWebSocketTask::pin(settings));
        auto l = log;
        task->onOpen = [l](const QString&) { l->sequence.push_back("open"); };
        task->onClose = [l](int code, const QByteArray& reason) {
            l->sequence.push_back("close");
            l->closes.emplace_back(code, reason);
        };
        task->onComplete = [l](std::optional<PlatformError> e) {
            l->sequence.push_back("complete");
            l->completions.push_back(e);
        };
        task->onMetrics = [l](const TransportMetrics& m) {
            l->sequence.push_back("metrics");
            l->metrics.push_back(m);
        };
        task->onPinMismatch = [l] { l->sequence.push_back("pinMismatch"); };
    }
    void start() {
        task->receive([l = log, r = results](RelayWebSocket::ReceiveResult result) {
            l->sequence.push_back("received");
            r->received.push_back(std::move(result));
        });
        task->resume();
    }
    bool waitFor(const char* what, int timeoutMs = 20000) {
        return QTest::qWaitFor(
            [&] {
                return std::find(log->sequence.begin(), log->sequence.end(), what) != log->sequence.end();
            },
            timeoutMs);
    }
    std::optional<PlatformError> failure() { return failureIn(results); }
};

struct EchoServer {
    QWebSocketServer server;
    std::vector<QWebSocket*> sockets;

    explicit EchoServer(QWebSocketServer::SslMode mode) : server(QStringLiteral("relay"), mode) {
        if (mode == QWebSocketServer::SecureMode) {
            server.setSslConfiguration(certificate().serverConfiguration());
        }
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            QWebSocket* s = server.nextPendingConnection();
            sockets.push_back(s);
            QObject::connect(s, &QWebSocket::binaryMessageReceived, s,
                             [s](const QByteArray& m) { s->sendBinaryMessage(m); });
        });
    }
    QString url(const QString& scheme, const QString& host = QStringLiteral("127.0.0.1")) const {
        return QStringLiteral("%1://%2:%3%4").arg(scheme, host).arg(server.serverPort()).arg(room);
    }
    QWebSocket* socket() {
        return QTest::qWaitFor([&] { return !sockets.empty(); }, 20000) ? sockets.back() : nullptr;
    }
};

// Answers the upgrade of the first connection of a raw TLS listener with `status` (101: correctly)
// and then stays silent.
void answerUpgrade(TlsTestServer& server, int status) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.received().contains("\r\n\r\n"); }, 20000));
    const QByteArray request = server.received();
    const qsizetype at = request.indexOf("Sec-WebSocket-Key: ") + 19;
    const QByteArray key = request.mid(at, request.indexOf("\r\n", at) - at);
    QSslSocket* peer = server.connections().value(0);
    ASSERT_NE(peer, nullptr);
    if (status == 101) {
        peer->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                    vl::WebSocketProtocol::acceptValue(key) + "\r\n\r\n");
    } else {
        peer->write("HTTP/1.1 " + QByteArray::number(status) + " Refused\r\nContent-Length: 0\r\n\r\n");
    }
}

} // namespace

TEST(RelayWebSocketTask, ConfigurationAndRequestFollowTheProfile) {
    const struct {
        const char* url;
        std::optional<ConnectionMode> mode;
        bool bypass;
    } routes[] = {
        {"wss://192.168.1.20/r/x", std::nullopt, true},         {"wss://10.0.0.2:7400", std::nullopt, true},
        {"wss://relay.example/r/x", std::nullopt, false},       {"wss://203.0.113.7/", std::nullopt, false},
        {"wss://relay.example/", ConnectionMode::direct, true},
    };
    for (const auto& r : routes) {
        EXPECT_EQ(RelayWebSocketTask::sessionConfiguration(profile(r.url, {}, {}, r.mode)).bypassProxy,
                  r.bypass)
            << r.url;
    }
    const auto configuration = RelayWebSocketTask::sessionConfiguration(profile("wss://relay.example/"));
    EXPECT_EQ(configuration.requestTimeout, std::chrono::seconds(12));

    // The room key goes exactly to a hosted room over wss, and only when there is a secret; the
    // secret is sent as stored, never trimmed.
    const QString hosted = QStringLiteral(" wss://relay.example") + room + u'\n';
    const auto keyed = RelayWebSocketTask::request(profile(hosted, QStringLiteral(" s3cret ")));
    EXPECT_EQ(keyed.url, QUrl(QStringLiteral("wss://relay.example") + room));
    EXPECT_EQ(keyed.timeout, std::chrono::seconds(60));
    EXPECT_EQ(keyed.headers, (QList<QPair<QByteArray, QByteArray>>{{"X-Vantraloom-Room-Key", " s3cret "}}));
    EXPECT_TRUE(RelayWebSocketTask::request(profile(hosted)).headers.isEmpty());
    EXPECT_TRUE(RelayWebSocketTask::request(profile("wss://relay.example/r/short", "s")).headers.isEmpty());
    EXPECT_TRUE(RelayWebSocketTask::request(profile("ws://relay.example" + room, "s")).headers.isEmpty());

    // The pin applies to the URL that is dialled, so a leading space does not switch it off.
    EXPECT_EQ(RelayWebSocketTask::pin(profile("wss://relay.example/", {}, pastedPin())),
              certificate().sha256Hex());
    EXPECT_EQ(RelayWebSocketTask::pin(profile("  WSS://relay.example/", {}, "ab")), QStringLiteral("ab"));
    EXPECT_EQ(RelayWebSocketTask::pin(profile("ws://relay.example/", {}, "ab")), std::nullopt);
    EXPECT_EQ(RelayWebSocketTask::pin(profile("wss://relay.example/")), std::nullopt);
}

TEST(RelayWebSocketTask, APastedPinConnectsAndMetricsDescribeTheUpgrade) {
    ASSERT_TRUE(certificate().isValid()) << certificate().errorText().toStdString();
    EchoServer echo(QWebSocketServer::SecureMode);
    Client client(profile(echo.url("wss"), QString(), pastedPin()));
    client.task->resume();
    ASSERT_TRUE(client.waitFor("open"));
    EXPECT_EQ(client.log->sequence, (std::vector<QString>{"metrics", "open"}));
    ASSERT_EQ(client.log->metrics.size(), 1u);
    const auto fields = client.log->metrics[0].fields();
    EXPECT_EQ(fields["proxy"], "false");
    EXPECT_EQ(fields["protocol"], "http/1.1");
    EXPECT_EQ(fields["httpStatus"], "101");
    EXPECT_TRUE(fields.contains("durationMs"));
    EXPECT_EQ(client.task->responseStatus(), 101);

    const QByteArray near(2097152, 'n');
    const auto sent = waitFor([&](auto done) { client.task->send(near, done); });
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, std::nullopt);
    receiveInto(*client.task, client.results);
    ASSERT_TRUE(waitForCount(client.results, 1));
    ASSERT_NE(messageOf(client.results->received[0]), nullptr);
    EXPECT_EQ(std::get<QByteArray>(*messageOf(client.results->received[0])), near);
}

TEST(RelayWebSocketTask, WithoutAPinTheSystemTrustDecides) {
    EchoServer echo(QWebSocketServer::SecureMode);
    {
        Client client(profile(echo.url("wss")));
        client.start();
        const auto e = client.failure();
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, PlatformError::url(PlatformError::serverCertificateUntrusted));
        ASSERT_TRUE(client.waitFor("complete"));
        EXPECT_EQ(client.log->completions.back(), e);
        EXPECT_TRUE(std::find(client.log->sequence.begin(), client.log->sequence.end(), "open") ==
                    client.log->sequence.end());
    }
    {
        // The same certificate, trusted: the ordinary verification accepts it.
        Client client(profile(echo.url("wss")), [](RelayWebSocketTask::Configuration& c) {
            c.additionalCertificateAuthorities = {certificate().certificate()};
        });
        client.task->resume();
        EXPECT_TRUE(client.waitFor("open"));
    }
}

// A pin that does not match: the client hears of it before the task's own cancelled end, and the
// server receives not one byte of the request that would have carried the room key.
TEST(RelayWebSocketTask, AWrongPinFailsBeforeAnyRequestByte) {
    QString oneDigitOff = certificate().sha256Hex();
    oneDigitOff[0] = oneDigitOff[0] == u'f' ? u'e' : u'f';
    const QString sixtyThree = certificate().sha256Hex().left(63);
    for (const QString& pin : {oneDigitOff, sixtyThree}) {
        for (const QString& prefix : {QString(), QStringLiteral("  ")}) {
            TlsTestServer server(certificate());
            ASSERT_TRUE(server.start());
            Client client(profile(prefix + server.url() + room, QStringLiteral("room-key-secret"), pin));
            client.start();
            const auto e = client.failure();
            ASSERT_TRUE(e);
            EXPECT_EQ(*e, PlatformError::url(PlatformError::cancelled));
            ASSERT_TRUE(client.waitFor("complete"));
            const auto& seq = client.log->sequence;
            const auto mismatch = std::find(seq.begin(), seq.end(), "pinMismatch");
            ASSERT_NE(mismatch, seq.end());
            EXPECT_LT(mismatch - seq.begin(), std::find(seq.begin(), seq.end(), "received") - seq.begin());
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return server.acceptedCount() == 1 && server.openCount() == 0; }, 10000));
            EXPECT_TRUE(server.received().isEmpty()) << server.received().constData();
        }
    }
}

TEST(RelayWebSocketTask, TheRoomKeyIsSentOnlyToAHostedRoomWithASecret) {
    const struct {
        QString path;
        QString secret;
        bool sent;
    } cases[] = {{room, QStringLiteral("k3y"), true},
                 {room, QString(), false},
                 {QStringLiteral("/relay"), "k3y", false}};
    for (const auto& c : cases) {
        TlsTestServer server(certificate());
        ASSERT_TRUE(server.start());
        Client client(profile(server.url() + c.path, c.secret, certificate().sha256Hex()));
        client.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.received().contains("\r\n\r\n"); }, 20000));
        const QByteArray request = server.received();
        EXPECT_TRUE(request.startsWith("GET " + c.path.toLatin1() + " HTTP/1.1\r\n")) << request.constData();
        EXPECT_EQ(request.contains("\r\nX-Vantraloom-Room-Key: k3y\r\n"), c.sent) << request.constData();
        EXPECT_EQ(request.contains("Room-Key"), c.sent);
    }
}

TEST(RelayWebSocketTask, ARoomKeyWithALineBreakIsNeverSent) {
    // A pairing link's secret is outside text; as a header value a line break would add headers
    // or a second request.
    for (const QString& secret : {QStringLiteral("k3y\r\nX-Injected: 1"), QStringLiteral("k3y\nA: b"),
                                  QStringLiteral("k3y\rA: b"), QString::fromUtf8("k3y\0x", 5)}) {
        TlsTestServer server(certificate());
        ASSERT_TRUE(server.start());
        Client client(profile(server.url() + room, secret, certificate().sha256Hex()));
        client.start();
        const auto e = client.failure();
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, PlatformError::url(PlatformError::badURL));
        EXPECT_EQ(server.acceptedCount(), 0);
        EXPECT_TRUE(server.received().isEmpty());
    }
}

TEST(RelayWebSocketTask, AWsRelayWithAPinConnectsWithoutACertificateCheck) {
    EchoServer echo(QWebSocketServer::NonSecureMode);
    Client client(profile(echo.url("ws"), QString(), QStringLiteral("00")));
    client.task->resume();
    EXPECT_TRUE(client.waitFor("open"));
}

// The system proxy is bypassed for a private relay address and used for a public one; the proxy
// on loopback shows which path each connection took.
TEST(RelayWebSocketTask, PrivateRelaysBypassTheProxyAndPublicOnesUseIt) {
    EchoServer echo(QWebSocketServer::SecureMode);
    vltest::ConnectProxy proxy;
    proxy.setTarget(QHostAddress::LocalHost, echo.server.serverPort());
    const auto viaProxy = [&](RelayWebSocketTask::Configuration& c) {
        c.proxyQuery = [&](const QNetworkProxyQuery&) { return QList<QNetworkProxy>{proxy.proxy()}; };
    };

    Client privateRelay(profile(echo.url("wss"), QString(), certificate().sha256Hex()), viaProxy);
    privateRelay.task->resume();
    ASSERT_TRUE(privateRelay.waitFor("open"));
    EXPECT_EQ(privateRelay.log->metrics.at(0).fields()["proxy"], "false");
    EXPECT_TRUE(proxy.requests().isEmpty());
    EXPECT_EQ(proxy.connectionCount(), 0);

    // A public name that resolves nowhere: only the proxy can reach it.
    const QString publicURL = echo.url("wss", QStringLiteral("relay.example.test"));
    Client publicRelay(profile(publicURL, QStringLiteral("k"), certificate().sha256Hex()), viaProxy);
    publicRelay.task->resume();
    ASSERT_TRUE(publicRelay.waitFor("open"));
    EXPECT_EQ(publicRelay.log->metrics.at(0).fields()["proxy"], "true");
    EXPECT_EQ(proxy.requests(),
              QList<QByteArray>{"relay.example.test:" + QByteArray::number(echo.server.serverPort())});
    const auto pong = waitFor([&](auto done) { publicRelay.task->sendPing(done); });
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, std::nullopt);
}

TEST(RelayWebSocketTask, AMessageOverTheLimitFailsTheTask) {
    EchoServer echo(QWebSocketServer::SecureMode);
    Client client(profile(echo.url("wss"), QString(), certificate().sha256Hex()));
    client.start();
    ASSERT_TRUE(client.waitFor("open"));
    QWebSocket* server = echo.socket();
    ASSERT_NE(server, nullptr);
    server->sendBinaryMessage(QByteArray(2097153, 'o'));
    const auto e = client.failure();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, PlatformError::url(PlatformError::dataLengthExceedsMaximum));
    ASSERT_TRUE(client.waitFor("complete"));
    EXPECT_EQ(client.log->completions.back(), e);
}

TEST(RelayWebSocketTask, ARefusedUpgradeReportsItsStatus) {
    TlsTestServer server(certificate());
    ASSERT_TRUE(server.start());
    Client client(profile(server.url() + room, QString(), certificate().sha256Hex()));
    client.start();
    answerUpgrade(server, 403);
    const auto e = client.failure();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, PlatformError::url(PlatformError::badServerResponse));
    EXPECT_EQ(client.task->responseStatus(), 403);
    ASSERT_TRUE(client.waitFor("metrics"));
    EXPECT_EQ(client.log->metrics.at(0).fields()["httpStatus"], "403");
}

TEST(RelayWebSocketTask, DeadlinesFailASilentPeer) {
    const auto quick = [](RelayWebSocketTask::Configuration& c) {
        c.requestTimeout = std::chrono::milliseconds(300);
    };
    {
        TlsTestServer silent(certificate());
        silent.setSilent(true);
        ASSERT_TRUE(silent.start());
        Client client(profile(silent.url() + room, QString(), certificate().sha256Hex()), quick);
        client.start();
        const auto e = client.failure();
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, PlatformError::url(PlatformError::timedOut));
    }
    {
        TlsTestServer server(certificate());
        ASSERT_TRUE(server.start());
        Client client(profile(server.url() + room, QString(), certificate().sha256Hex()), quick);
        client.start();
        answerUpgrade(server, 101);
        ASSERT_TRUE(client.waitFor("open"));
        const auto pong = waitFor([&](auto done) { client.task->sendPing(done); });
        ASSERT_TRUE(pong);
        EXPECT_EQ(*pong, PlatformError::url(PlatformError::timedOut));
        EXPECT_TRUE(client.results->received.empty());
    }
}

TEST(RelayWebSocketTask, ClosesBothWays) {
    EchoServer echo(QWebSocketServer::SecureMode);
    {
        Client client(profile(echo.url("wss"), QString(), certificate().sha256Hex()));
        client.start();
        ASSERT_TRUE(client.waitFor("open"));
        QWebSocket* server = echo.socket();
        ASSERT_NE(server, nullptr);
        server->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("maintenance"));
        const auto e = client.failure();
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, PlatformError::url(PlatformError::networkConnectionLost));
        ASSERT_TRUE(client.waitFor("complete"));
        EXPECT_EQ(client.log->closes, (std::vector<std::pair<int, QByteArray>>{{1001, "maintenance"}}));
        EXPECT_EQ(client.log->completions.back(), std::nullopt);
    }
    {
        echo.sockets.clear();
        Client client(profile(echo.url("wss"), QString(), certificate().sha256Hex()));
        client.start();
        ASSERT_TRUE(client.waitFor("open"));
        QWebSocket* server = echo.socket();
        ASSERT_NE(server, nullptr);
        bool closed = false;
        QObject::connect(server, &QWebSocket::disconnected, [&] { closed = true; });
        client.task->cancel(1002, "Relay sent a text frame");
        const auto e = client.failure();
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, PlatformError::url(PlatformError::cancelled));
        ASSERT_TRUE(QTest::qWaitFor([&] { return closed; }, 20000));
        EXPECT_EQ(server->closeCode(), QWebSocketProtocol::CloseCodeProtocolError);
        EXPECT_EQ(server->closeReason(), "Relay sent a text frame");
    }
}
