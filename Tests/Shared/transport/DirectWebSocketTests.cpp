#include "Shared/transport/DirectSocketError.h"
#include "Shared/transport/DirectWebSocket.h"
#include "Support/ClosedPort.h"
#include "Support/ConnectProxy.h"
#include "Support/TestCertificate.h"
#include "Support/TlsTestServer.h"
#include "TransportTestHarness.h"

#include <QNetworkProxyFactory>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>

#include <cerrno>

using namespace transporttest;
using vl::DirectWebSocket;
using vl::PlatformError;
using vl::RelayWebSocket;
using vltest::TestCertificate;
using vltest::TlsTestServer;

namespace {

const TestCertificate& certificate() {
    static const TestCertificate made = TestCertificate::make(QStringLiteral("Direct Host"));
    return made;
}

struct Log {
    int opened = 0;
    std::vector<int> closes;
    std::vector<std::pair<QString, QMap<QString, QString>>> events;
    // Order of onOpen against the events.
    std::vector<QString> sequence;
};

struct Client {
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::shared_ptr<Results> results = std::make_shared<Results>();
    std::unique_ptr<DirectWebSocket> ws;

    Client(const QString& url, const QString& pin,
           std::chrono::milliseconds pongTimeout = std::chrono::seconds(10),
           std::chrono::milliseconds openTimeout = std::chrono::seconds(10),
           DirectWebSocket::ProxyQuery proxyQuery = nullptr) {
        DirectWebSocket::Parameters parameters = DirectWebSocket::parameters(pin, true);
        parameters.pongTimeout = pongTimeout;
        parameters.openTimeout = openTimeout;
        if (proxyQuery) {
            parameters.proxyQuery = std::move(proxyQuery);
        }
        ws = std::make_unique<DirectWebSocket>(QUrl(url), parameters);
        auto l = log;
        ws->onOpen = [l] {
            ++l->opened;
            l->sequence.push_back("open");
        };
        ws->onClose = [l](int code) { l->closes.push_back(code); };
        ws->onEvent = [l](const QString& name, const QMap<QString, QString>& fields) {
            l->events.emplace_back(name, fields);
            l->sequence.push_back(name);
        };
    }
    // Resumes with a receive pending, as the client does.
    void start() {
        receiveInto(*ws, results);
        ws->resume();
    }
    bool waitForOpen() {
        return QTest::qWaitFor([&] { return log->opened > 0; }, 20000);
    }
    std::optional<PlatformError> failure() { return failureIn(results); }
};

struct SecureEchoServer {
    QWebSocketServer server{QStringLiteral("host"), QWebSocketServer::SecureMode};
    std::vector<QWebSocket*> sockets;

    SecureEchoServer() {
        server.setSslConfiguration(certificate().serverConfiguration());
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            QWebSocket* s = server.nextPendingConnection();
            s->setMaxAllowedIncomingMessageSize(8 * 1024 * 1024);
            sockets.push_back(s);
            QObject::connect(s, &QWebSocket::textMessageReceived, s,
                             [s](const QString& m) { s->sendTextMessage(m); });
            QObject::connect(s, &QWebSocket::binaryMessageReceived, s,
                             [s](const QByteArray& m) { s->sendBinaryMessage(m); });
        });
    }
    QString url() const { return QStringLiteral("wss://127.0.0.1:%1/").arg(server.serverPort()); }
};

// Installs an application proxy factory for one test.
struct ProxyFactory : QNetworkProxyFactory {
    QList<QNetworkProxy> answer;
    explicit ProxyFactory(QList<QNetworkProxy> a) : answer(std::move(a)) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery&) override { return answer; }
};
struct ScopedProxyFactory {
    explicit ScopedProxyFactory(QList<QNetworkProxy> answer) {
        QNetworkProxyFactory::setApplicationProxyFactory(new ProxyFactory(std::move(answer)));
    }
    ~ScopedProxyFactory() { QNetworkProxyFactory::setApplicationProxyFactory(nullptr); }
};

} // namespace

TEST(DirectWebSocket, TheRightPinConnectsToAnUntrustedCertificate) {
    ASSERT_TRUE(certificate().isValid()) << certificate().errorText().toStdString();
    SecureEchoServer echo;
    Client client(echo.url(), certificate().sha256Hex());
    client.ws->resume();
    ASSERT_TRUE(client.waitForOpen());
    EXPECT_EQ(client.ws->state(), RelayWebSocket::State::running);
    // The metrics event comes before onOpen and says the route was direct.
    ASSERT_GE(client.log->sequence.size(), 2u);
    EXPECT_EQ(client.log->sequence[0], "transport_metrics");
    EXPECT_EQ(client.log->sequence[1], "open");
    EXPECT_EQ(client.log->events[0].second, (QMap<QString, QString>{{"proxy", "false"}}));

    const QByteArray largest(2097152, 'L');
    const std::vector<RelayWebSocket::Message> messages = {QStringLiteral("\u00E9"),
                                                           QByteArray("\x00\xFF", 2), largest};
    for (const auto& m : messages) {
        const auto sent = waitFor([&](auto done) { client.ws->send(m, done); });
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent, std::nullopt);
    }
    for (size_t i = 0; i < messages.size(); ++i) {
        receiveInto(*client.ws, client.results);
        ASSERT_TRUE(waitForCount(client.results, i + 1));
        const auto* m = messageOf(client.results->received[i]);
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(*m == messages[i]) << i;
    }
    const auto pong = waitFor([&](auto done) { client.ws->sendPing(done); });
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, std::nullopt);
}

TEST(DirectWebSocket, WithoutAPinTheSystemTrustDecides) {
    SecureEchoServer echo;
    Client client(echo.url(), QString());
    client.start();
    const auto e = client.failure();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, PlatformError::url(PlatformError::secureConnectionFailed));
    EXPECT_EQ(client.log->opened, 0);
    EXPECT_TRUE(echo.sockets.empty());
}

// A pin that does not match ends the connection after the TLS handshake and before the upgrade
// request: the server has received not one byte of HTTP.
TEST(DirectWebSocket, AWrongPinSendsNoByteOfTheRequest) {
    QString oneDigitOff = certificate().sha256Hex();
    oneDigitOff[10] = oneDigitOff[10] == u'0' ? u'1' : u'0';
    for (const QString& pin : {oneDigitOff, certificate().sha256Hex().left(63), QStringLiteral("zz")}) {
        TlsTestServer server(certificate());
        ASSERT_TRUE(server.start());
        Client client(server.url(), pin);
        client.start();
        const auto e = client.failure();
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, PlatformError::url(PlatformError::secureConnectionFailed));
        EXPECT_EQ(client.ws->state(), RelayWebSocket::State::completed);
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return server.acceptedCount() == 1 && server.openCount() == 0; }, 10000));
        EXPECT_TRUE(server.received().isEmpty()) << server.received().constData();
    }
    // The same listener does see the request when the pin matches.
    TlsTestServer server(certificate());
    ASSERT_TRUE(server.start());
    Client client(server.url(), certificate().sha256Hex().toUpper());
    client.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.received().startsWith("GET / HTTP/1.1\r\n"); }, 20000));
}

TEST(DirectWebSocket, RefusesARoutedThroughAProxyOrUnknownRoute) {
    vltest::ConnectProxy proxy;
    SecureEchoServer echo;
    {
        // Qt never proxies loopback, so the Host here is a name that cannot resolve: even a
        // transport that ignored the route would reach no address.
        ScopedProxyFactory factory({proxy.proxy()});
        Client client(QStringLiteral("wss://direct-host.invalid:7400/"), certificate().sha256Hex());
        client.start();
        const auto e = client.failure();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->domain(), "VantraLoom.DirectConnection");
        EXPECT_EQ(e->code(), 1);
        EXPECT_EQ(e->description(), "Direct connection refused a system proxy route");
        ASSERT_EQ(client.log->events.size(), 1u);
        EXPECT_EQ(client.log->events[0].first, "transport_metrics");
        EXPECT_EQ(client.log->events[0].second["proxy"], "true");
        EXPECT_EQ(client.log->opened, 0);
        EXPECT_EQ(client.ws->state(), RelayWebSocket::State::completed);
    }
    {
        // A configuration that gives no route at all.
        Client client(echo.url(), certificate().sha256Hex(), std::chrono::seconds(10),
                      std::chrono::seconds(10),
                      [](const QNetworkProxyQuery&) { return QList<QNetworkProxy>{}; });
        client.start();
        const auto e = client.failure();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), 2);
        EXPECT_EQ(e->description(), "Could not verify the direct connection route");
        EXPECT_TRUE(client.log->events.empty());
    }
    EXPECT_EQ(proxy.connectionCount(), 0);
    EXPECT_TRUE(echo.sockets.empty());
}

TEST(DirectWebSocket, OversizedMessagesAndHostClosesEndTheConnection) {
    SecureEchoServer echo;
    {
        Client client(echo.url(), certificate().sha256Hex());
        client.start();
        ASSERT_TRUE(client.waitForOpen());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !echo.sockets.empty(); }, 10000));
        echo.sockets.back()->sendBinaryMessage(QByteArray(2097153, 'x'));
        const auto e = client.failure();
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, PlatformError::url(PlatformError::dataLengthExceedsMaximum));
        EXPECT_TRUE(client.log->closes.empty());
    }
    {
        echo.sockets.clear();
        Client client(echo.url(), certificate().sha256Hex());
        client.start();
        ASSERT_TRUE(client.waitForOpen());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !echo.sockets.empty(); }, 10000));
        echo.sockets.back()->close(QWebSocketProtocol::CloseCodeGoingAway);
        const auto e = client.failure();
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, PlatformError::url(PlatformError::networkConnectionLost));
        EXPECT_EQ(client.log->closes, std::vector<int>{1001});
    }
}

TEST(DirectWebSocket, DeadlinesForOpeningAndForPongs) {
    {
        // TLS never starts: the open deadline ends it.
        TlsTestServer silent(certificate());
        silent.setSilent(true);
        ASSERT_TRUE(silent.start());
        Client client(silent.url(), certificate().sha256Hex(), std::chrono::seconds(10),
                      std::chrono::milliseconds(300));
        client.start();
        const auto e = client.failure();
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, PlatformError::url(PlatformError::timedOut));
    }
    {
        // Upgrades, then never answers a ping: only the ping fails; the connection stays.
        TlsTestServer server(certificate());
        ASSERT_TRUE(server.start());
        Client client(server.url(), certificate().sha256Hex(), std::chrono::milliseconds(300));
        client.start();
        (void)QTest::qWaitFor([&] { return server.received().contains("\r\n\r\n"); }, 20000);
        QSslSocket* peer = server.connections().value(0);
        ASSERT_NE(peer, nullptr);
        const QByteArray request = server.received();
        const qsizetype keyAt = request.indexOf("Sec-WebSocket-Key: ") + 19;
        const QByteArray key = request.mid(keyAt, request.indexOf("\r\n", keyAt) - keyAt);
        peer->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                    vl::WebSocketProtocol::acceptValue(key) + "\r\n\r\n");
        ASSERT_TRUE(client.waitForOpen());
        const auto pong = waitFor([&](auto done) { client.ws->sendPing(done); });
        ASSERT_TRUE(pong);
        EXPECT_EQ(*pong, PlatformError::url(PlatformError::timedOut));
        EXPECT_EQ(client.ws->state(), RelayWebSocket::State::running);
        EXPECT_TRUE(client.results->received.empty());
    }
}

TEST(DirectWebSocket, RefusedConnectionsAndCallsBeforeTheOpen) {
    Client client(QStringLiteral("wss://127.0.0.1:%1/").arg(vltest::closedPort()), certificate().sha256Hex());
    const auto early = waitFor([&](auto done) { client.ws->send(QByteArray("x"), done); });
    ASSERT_TRUE(early);
    EXPECT_EQ(*early, PlatformError::url(PlatformError::cannotConnectToHost));
    client.start();
    client.ws->resume();
    const auto e = client.failure();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->isURLError(PlatformError::cannotConnectToHost));
    ASSERT_NE(e->underlying(), nullptr);
    EXPECT_EQ(*e->underlying(), PlatformError::posix(ECONNREFUSED));
    EXPECT_EQ(vl::DirectSocketError::stage(*e), std::nullopt);
    const auto late = waitFor([&](auto done) { client.ws->sendPing(done); });
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, *e);
}
