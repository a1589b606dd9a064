#include "Shared/transport/DirectSocketError.h"
#include "Shared/transport/SocketWebSocket.h"
#include "Support/ClosedPort.h"
#include "Support/ScriptedTcpServer.h"

#include <QTcpServer>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using vl::DirectSocketError;
using vl::PlatformError;
using vl::RelayWebSocket;
using vl::SocketWebSocket;
using vltest::closedPort;
using vltest::ScriptedConnection;
using vltest::ScriptedTcpServer;

namespace {

// What the transport reported, kept outside the test's client so late deliveries have somewhere
// to go after a test ends.
struct Log {
    int opened = 0;
    std::vector<int> closes;
    std::vector<QString> events;
    QMap<QString, QMap<QString, QString>> eventFields;
    std::vector<RelayWebSocket::ReceiveResult> results;
};

struct Client {
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::unique_ptr<SocketWebSocket> ws;

    explicit Client(const QString& url, double timeout = 10) : ws(new SocketWebSocket(QUrl(url), timeout)) {
        auto l = log;
        ws->onOpen = [l] { ++l->opened; };
        ws->onClose = [l](int code) { l->closes.push_back(code); };
        ws->onEvent = [l](const QString& name, const QMap<QString, QString>& fields) {
            l->events.push_back(name);
            l->eventFields.insert(name, fields);
        };
    }

    void receive() {
        ws->receive([l = log](RelayWebSocket::ReceiveResult r) { l->results.push_back(std::move(r)); });
    }
    bool waitForResults(size_t count, int timeoutMs = 15000) {
        return QTest::qWaitFor([&] { return log->results.size() >= count; }, timeoutMs);
    }
    bool waitForOpen() {
        return QTest::qWaitFor([&] { return log->opened > 0; }, 15000);
    }
    // The error that ended the connection, through a receive kept pending from the start.
    std::optional<PlatformError> failure(int timeoutMs = 15000) {
        if (!waitForResults(1, timeoutMs)) {
            return std::nullopt;
        }
        const auto* e = std::get_if<PlatformError>(&log->results.back());
        return e ? std::optional(*e) : std::nullopt;
    }
    std::optional<PlatformError> sendAndWait(RelayWebSocket::Message message) {
        auto done = std::make_shared<std::optional<std::optional<PlatformError>>>();
        ws->send(std::move(message), [done](std::optional<PlatformError> e) { *done = e; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done->has_value(); }, 15000));
        return done->value_or(PlatformError("test.timeout", 0));
    }
};

const RelayWebSocket::Message* messageOf(const RelayWebSocket::ReceiveResult& r) {
    return std::get_if<RelayWebSocket::Message>(&r);
}
const PlatformError* errorOf(const RelayWebSocket::ReceiveResult& r) {
    return std::get_if<PlatformError>(&r);
}

void expectError(const std::optional<PlatformError>& e, PlatformError::URLErrorCode code,
                 std::optional<QString> stage, std::optional<qint64> status = std::nullopt) {
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->isURLError(code)) << e->domain().toStdString() << " " << e->code();
    EXPECT_EQ(DirectSocketError::stage(*e), stage);
    EXPECT_EQ(DirectSocketError::httpStatus(*e), status);
}

// An echo server of Qt's own WebSocket implementation.
struct EchoServer {
    QWebSocketServer server{QStringLiteral("echo"), QWebSocketServer::NonSecureMode};
    std::vector<QWebSocket*> sockets;

    EchoServer() {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            QWebSocket* s = server.nextPendingConnection();
            sockets.push_back(s);
            QObject::connect(s, &QWebSocket::textMessageReceived, s,
                             [s](const QString& m) { s->sendTextMessage(m); });
            QObject::connect(s, &QWebSocket::binaryMessageReceived, s,
                             [s](const QByteArray& m) { s->sendBinaryMessage(m); });
        });
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/echo").arg(server.serverPort()); }
    QWebSocket* waitForSocket() {
        return QTest::qWaitFor([&] { return !sockets.empty(); }, 15000) ? sockets.front() : nullptr;
    }
};

} // namespace

TEST(SocketWebSocket, ExchangesTextBinaryAndLargestMessagesWithQtServer) {
    EchoServer echo;
    Client client(echo.url());
    client.ws->resume();
    ASSERT_TRUE(client.waitForOpen());
    EXPECT_EQ(client.ws->state(), RelayWebSocket::State::running);
    EXPECT_EQ(client.log->events,
              (std::vector<QString>{"direct_tcp_connected", "direct_upgrade_response", "transport_metrics"}));
    EXPECT_EQ(client.log->eventFields["direct_upgrade_response"]["httpStatus"], "101");
    EXPECT_EQ(client.log->eventFields["transport_metrics"]["proxy"], "false");

    QByteArray largest(2097152, '\0');
    for (qsizetype i = 0; i < largest.size(); ++i) {
        largest[i] = static_cast<char>(i * 31 + (i >> 11));
    }
    const std::vector<RelayWebSocket::Message> messages = {QStringLiteral("h\u00E9llo \U0001F600"),
                                                           QByteArray("\x00\x01\x02", 3),
                                                           QByteArray(),
                                                           largest,
                                                           QString(300000, QChar(u'\u00E9')),
                                                           largest.left(70000)};
    for (const auto& m : messages) {
        EXPECT_EQ(client.sendAndWait(m), std::nullopt);
    }
    for (size_t i = 0; i < messages.size(); ++i) {
        client.receive();
        ASSERT_TRUE(client.waitForResults(i + 1));
        const auto* got = messageOf(client.log->results[i]);
        ASSERT_NE(got, nullptr) << i;
        EXPECT_TRUE(*got == messages[i]) << i;
    }
}

TEST(SocketWebSocket, PingsBothWaysAndCloseCodesBothWays) {
    EchoServer echo;
    {
        Client client(echo.url());
        client.ws->resume();
        ASSERT_TRUE(client.waitForOpen());
        QWebSocket* server = echo.waitForSocket();
        ASSERT_NE(server, nullptr);

        auto pong = std::make_shared<std::optional<std::optional<PlatformError>>>();
        client.ws->sendPing([pong](std::optional<PlatformError> e) { *pong = e; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return pong->has_value(); }, 15000));
        EXPECT_EQ(**pong, std::nullopt);

        QByteArray echoed;
        QObject::connect(server, &QWebSocket::pong,
                         [&](quint64, const QByteArray& payload) { echoed = payload; });
        server->ping("are you there");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !echoed.isEmpty(); }, 15000));
        EXPECT_EQ(echoed, "are you there");

        client.receive();
        server->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("bye"));
        const auto e = client.failure();
        ASSERT_EQ(client.log->closes, std::vector<int>{1008});
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, PlatformError::url(PlatformError::networkConnectionLost));
        EXPECT_EQ(client.ws->state(), RelayWebSocket::State::completed);
    }

    // Qt's close-code type cannot hold codes from 1024 on; the scripted server checks those below.
    const struct {
        int given;
        int sent;
    } cancels[] = {{1005, 1000}, {1006, 1000}, {999, 1000}, {1002, 1002}, {1015, 1000}};
    for (const auto& c : cancels) {
        echo.sockets.clear();
        Client client(echo.url());
        client.ws->resume();
        ASSERT_TRUE(client.waitForOpen());
        QWebSocket* server = echo.waitForSocket();
        ASSERT_NE(server, nullptr);
        bool disconnected = false;
        QObject::connect(server, &QWebSocket::disconnected, [&] { disconnected = true; });
        client.receive();
        client.ws->cancel(c.given, "reason never sent");
        EXPECT_EQ(client.ws->state(), RelayWebSocket::State::completed);
        expectError(client.failure(), PlatformError::cancelled, std::nullopt);
        ASSERT_TRUE(QTest::qWaitFor([&] { return disconnected; }, 15000));
        EXPECT_EQ(server->closeCode(), c.sent) << c.given;
        EXPECT_TRUE(client.log->closes.empty());
    }
}

TEST(SocketWebSocket, CancelSendsPrivateCodesWithoutReason) {
    for (int code : {4000, 4999, 3000}) {
        ScriptedTcpServer server;
        Client client(server.url());
        client.ws->resume();
        ScriptedConnection* peer = server.nextUpgradedConnection();
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE(client.waitForOpen());
        client.ws->cancel(code, "not sent");
        const auto close = peer->readFrame();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->opcode, 0x8);
        EXPECT_EQ(close->payload, vl::WebSocketProtocol::closePayload(code));
    }
}

TEST(SocketWebSocket, SendsExactlyTheUpgradeRequest) {
    ScriptedTcpServer server;
    Client client(server.url(QStringLiteral("/a%20b?x=1&y=%2F#fragment")));
    client.ws->resume();
    client.ws->resume(); // a second resume connects nothing more
    ScriptedConnection* peer = server.nextConnection();
    ASSERT_NE(peer, nullptr);
    const QByteArray head = peer->readHead();
    const QByteArray key = ScriptedTcpServer::requestKey(head);
    EXPECT_EQ(head, "GET /a%20b?x=1&y=%2F HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(server.port()) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(QByteArray::fromBase64(key).size(), 16);
    EXPECT_EQ(server.nextConnection(300), nullptr);

    ScriptedTcpServer v6(QHostAddress::LocalHostIPv6);
    Client v6client(v6.url());
    v6client.ws->resume();
    ScriptedConnection* v6peer = v6.nextConnection();
    ASSERT_NE(v6peer, nullptr);
    EXPECT_TRUE(v6peer->readHead().contains("\r\nHost: [::1]:" + QByteArray::number(v6.port()) + "\r\n"));
}

// A server that refuses or botches the upgrade: each ends in the upgrade stage, before onOpen.
TEST(SocketWebSocket, RefusedOrBrokenUpgradesEndInTheUpgradeStage) {
    auto answer = [](const QByteArray& status, const QByteArray& accept, const QByteArray& extra) {
        return "HTTP/1.1 " + status +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n" +
               extra + "\r\n";
    };
    const struct {
        const char* name;
        std::function<QByteArray(const QByteArray& accept)> reply;
        PlatformError::URLErrorCode code;
        std::optional<qint64> status;
    } cases[] = {
        {"accept of another key",
         [&](auto) { return answer("101 Switching", "dGhlIHNhbXBsZSBub25jZQ==", ""); },
         PlatformError::badServerResponse, 101},
        {"200", [&](auto a) { return answer("200 OK", a, ""); }, PlatformError::badServerResponse, 200},
        {"426", [&](auto a) { return answer("426 Upgrade Required", a, ""); },
         PlatformError::badServerResponse, 426},
        {"extension",
         [&](auto a) { return answer("101 S", a, "Sec-WebSocket-Extensions: permessage-deflate\r\n"); },
         PlatformError::badServerResponse, 101},
        {"subprotocol", [&](auto a) { return answer("101 S", a, "Sec-WebSocket-Protocol: chat\r\n"); },
         PlatformError::badServerResponse, 101},
        {"no upgrade token",
         [&](auto a) {
             return "HTTP/1.1 101 S\r\nUpgrade: websocket\r\nConnection: "
                    "keep-alive\r\nSec-WebSocket-Accept: " +
                    a + "\r\n\r\n";
         },
         PlatformError::badServerResponse, 101},
        {"not HTTP/1", [&](auto a) { return answer("101 S", a, "").replace("HTTP/1.1", "HTTP/2"); },
         PlatformError::badServerResponse, std::nullopt},
        {"oversized head", [&](auto) { return "HTTP/1.1 101 S\r\nX-Pad: " + QByteArray(16400, 'p'); },
         PlatformError::badServerResponse, std::nullopt},
        {"closed during the upgrade", [&](auto) { return QByteArray("HTTP/1.1 101"); },
         PlatformError::networkConnectionLost, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTcpServer server;
        Client client(server.url());
        client.receive();
        client.ws->resume();
        ScriptedConnection* peer = server.nextConnection();
        ASSERT_NE(peer, nullptr);
        const QByteArray head = peer->readHead();
        peer->write(c.reply(ScriptedTcpServer::acceptFor(ScriptedTcpServer::requestKey(head))));
        if (c.code == PlatformError::networkConnectionLost) {
            peer->socket()->disconnectFromHost();
        }
        expectError(client.failure(), c.code, QStringLiteral("upgrade"), c.status);
        EXPECT_EQ(client.log->opened, 0);
        EXPECT_EQ(client.ws->state(), RelayWebSocket::State::completed);
        EXPECT_TRUE(peer->waitForDisconnected());
    }
}

TEST(SocketWebSocket, HeadSplitOverReadsAndFramesInTheSameSegment) {
    ScriptedTcpServer server;
    Client client(server.url());
    client.ws->resume();
    ScriptedConnection* peer = server.nextConnection();
    ASSERT_NE(peer, nullptr);
    const QByteArray head = peer->readHead();
    const QByteArray reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        ScriptedTcpServer::acceptFor(ScriptedTcpServer::requestKey(head)) + "\r\n\r\n";
    peer->write(reply.left(20));
    EXPECT_FALSE(QTest::qWaitFor([&] { return client.log->opened > 0; }, 200));
    peer->write(reply.mid(20, reply.size() - 22));
    EXPECT_FALSE(QTest::qWaitFor([&] { return client.log->opened > 0; }, 200));
    // The end of the head and two frames in one write.
    peer->write(reply.right(2) + ScriptedTcpServer::frame(0x82, "first") +
                ScriptedTcpServer::frame(0x81, "second"));
    ASSERT_TRUE(client.waitForOpen());
    client.receive();
    ASSERT_TRUE(client.waitForResults(1));
    client.receive();
    ASSERT_TRUE(client.waitForResults(2));
    EXPECT_TRUE(*messageOf(client.log->results[0]) == RelayWebSocket::Message(QByteArray("first")));
    EXPECT_TRUE(*messageOf(client.log->results[1]) == RelayWebSocket::Message(QStringLiteral("second")));
}

// What a correct server never sends on an open WebSocket.
TEST(SocketWebSocket, ServerFramesThatBreakTheProtocolEndTheConnection) {
    const QByteArray overLimit = QByteArray(2097152 / 2, 'a');
    const struct {
        const char* name;
        QByteArray bytes;
        PlatformError::URLErrorCode code;
    } cases[] = {
        {"masked frame", ScriptedTcpServer::frame(0x82, "x", true), PlatformError::cannotParseResponse},
        {"reserved bit", ScriptedTcpServer::frame(0xC2, "x"), PlatformError::cannotParseResponse},
        {"opcode 3", ScriptedTcpServer::frame(0x83, "x"), PlatformError::cannotParseResponse},
        {"ping of 126 bytes", ScriptedTcpServer::frame(0x89, QByteArray(126, 'p')),
         PlatformError::cannotParseResponse},
        {"ping without FIN", ScriptedTcpServer::frame(0x09, "p"), PlatformError::cannotParseResponse},
        {"continuation first", ScriptedTcpServer::frame(0x80, "x"), PlatformError::cannotParseResponse},
        {"text inside a fragmented message",
         ScriptedTcpServer::frame(0x01, "a") + ScriptedTcpServer::frame(0x81, "b"),
         PlatformError::cannotParseResponse},
        {"close of one byte", ScriptedTcpServer::frame(0x88, "\x03"), PlatformError::cannotParseResponse},
        {"text not UTF-8", ScriptedTcpServer::frame(0x81, "\xC3\x28"),
         PlatformError::cannotDecodeContentData},
        // Only the header: the limit is decided before any payload arrives.
        {"one frame over 2 MiB", ScriptedTcpServer::frameHeader(0x82, 2097153),
         PlatformError::dataLengthExceedsMaximum},
        {"fragments over 2 MiB",
         ScriptedTcpServer::frame(0x02, overLimit) + ScriptedTcpServer::frame(0x00, overLimit) +
             ScriptedTcpServer::frameHeader(0x80, 1),
         PlatformError::dataLengthExceedsMaximum},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTcpServer server;
        Client client(server.url());
        client.ws->resume();
        ScriptedConnection* peer = server.nextUpgradedConnection();
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE(client.waitForOpen());
        client.receive();
        peer->write(c.bytes);
        expectError(client.failure(), c.code, QStringLiteral("open"));
        EXPECT_TRUE(client.log->closes.empty());
        // A violation is answered with a close frame naming it before the connection ends.
        const auto close = peer->readFrame();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->opcode, 0x8);
        const int expected = c.code == PlatformError::dataLengthExceedsMaximum  ? 1009
                             : c.code == PlatformError::cannotDecodeContentData ? 1007
                                                                                : 1002;
        ASSERT_EQ(close->payload.size(), 2);
        EXPECT_EQ((quint8(close->payload[0]) << 8) | quint8(close->payload[1]), expected);
        EXPECT_TRUE(peer->waitForDisconnected());
    }
}

TEST(SocketWebSocket, FragmentsInterleavedWithPingAndTheLargestMessage) {
    ScriptedTcpServer server;
    Client client(server.url());
    client.ws->resume();
    ScriptedConnection* peer = server.nextUpgradedConnection();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(client.waitForOpen());
    client.receive();
    // "héllo" with the é split across the first two fragments, a ping before the last one.
    peer->write(ScriptedTcpServer::frame(0x01, "h\xC3") + ScriptedTcpServer::frame(0x00, "\xA9l") +
                ScriptedTcpServer::frame(0x89, "ping-data"));
    const auto pong = peer->readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_TRUE(pong->masked && pong->fin);
    EXPECT_EQ(pong->payload, "ping-data");
    EXPECT_TRUE(client.log->results.empty());
    peer->write(ScriptedTcpServer::frame(0x80, "lo"));
    ASSERT_TRUE(client.waitForResults(1));
    EXPECT_TRUE(*messageOf(client.log->results[0]) == RelayWebSocket::Message(QStringLiteral("h\u00E9llo")));

    // Exactly 2 MiB in fragments is delivered.
    const QByteArray half(1048576, 'z');
    peer->write(ScriptedTcpServer::frame(0x02, half) + ScriptedTcpServer::frame(0x80, half));
    client.receive();
    ASSERT_TRUE(client.waitForResults(2));
    const auto* largest = messageOf(client.log->results[1]);
    ASSERT_NE(largest, nullptr);
    EXPECT_EQ(std::get<QByteArray>(*largest), half + half);
}

TEST(SocketWebSocket, PeerCloseFramesAreEchoedAndReported) {
    const struct {
        QByteArray payload;
        int code;
        QByteArray echo;
    } cases[] = {{QByteArray("\x03\xE8going away", 12), 1000, QByteArray("\x03\xE8", 2)},
                 {QByteArray(), 1005, QByteArray()},
                 {QByteArray("\x0F\xA1", 2), 4001, QByteArray("\x0F\xA1", 2)}};
    for (const auto& c : cases) {
        ScriptedTcpServer server;
        Client client(server.url());
        client.ws->resume();
        ScriptedConnection* peer = server.nextUpgradedConnection();
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE(client.waitForOpen());
        client.receive();
        peer->write(ScriptedTcpServer::frame(0x88, c.payload));
        const auto e = client.failure();
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, PlatformError::url(PlatformError::networkConnectionLost));
        EXPECT_EQ(client.log->closes, std::vector<int>{c.code});
        const auto echo = peer->readFrame();
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->opcode, 0x8);
        EXPECT_EQ(echo->payload, c.echo);
    }
}

TEST(SocketWebSocket, PeerThatClosesMidFrameOrMidUpgrade) {
    ScriptedTcpServer server;
    Client client(server.url());
    client.ws->resume();
    ScriptedConnection* peer = server.nextUpgradedConnection();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(client.waitForOpen());
    client.receive();
    // A complete message, then half a frame, then the end of the stream.
    peer->write(ScriptedTcpServer::frame(0x82, "whole") +
                ScriptedTcpServer::frame(0x82, "cut short").left(5));
    peer->socket()->disconnectFromHost();
    ASSERT_TRUE(client.waitForResults(1));
    EXPECT_NE(messageOf(client.log->results[0]), nullptr);
    client.receive();
    ASSERT_TRUE(client.waitForResults(2));
    expectError(*errorOf(client.log->results[1]), PlatformError::networkConnectionLost,
                QStringLiteral("open"));
    EXPECT_TRUE(client.log->closes.empty());

    // A close frame already buffered when the stream ends still wins.
    ScriptedTcpServer second;
    Client closing(second.url());
    closing.ws->resume();
    ScriptedConnection* peer2 = second.nextUpgradedConnection();
    ASSERT_NE(peer2, nullptr);
    ASSERT_TRUE(closing.waitForOpen());
    closing.receive();
    peer2->write(ScriptedTcpServer::frame(0x88, QByteArray("\x03\xE9", 2)));
    peer2->socket()->disconnectFromHost();
    const auto e = closing.failure();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, PlatformError::url(PlatformError::networkConnectionLost));
    EXPECT_EQ(closing.log->closes, std::vector<int>{1001});
}

TEST(SocketWebSocket, PongsMatchTheirPingsAndAMissingPongTimesOutAlone) {
    ScriptedTcpServer server;
    Client client(server.url());
    client.ws->setPongTimeout(std::chrono::milliseconds(400));
    client.ws->resume();
    ScriptedConnection* peer = server.nextUpgradedConnection();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(client.waitForOpen());

    auto answers = std::make_shared<std::vector<std::pair<int, std::optional<PlatformError>>>>();
    for (int i = 1; i <= 3; ++i) {
        client.ws->sendPing([answers, i](std::optional<PlatformError> e) { answers->emplace_back(i, e); });
    }
    std::vector<QByteArray> ids;
    for (int i = 0; i < 3; ++i) {
        const auto ping = peer->readFrame();
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->opcode, 0x9);
        ASSERT_EQ(ping->payload.size(), 8);
        ids.push_back(ping->payload);
    }
    EXPECT_EQ(ids[0], QByteArray::fromHex("0000000000000001"));
    // Pongs in reverse order, one of an unknown id and one of the wrong size; ping 1 gets none.
    peer->write(ScriptedTcpServer::frame(0x8A, QByteArray::fromHex("00000000000000ff")) +
                ScriptedTcpServer::frame(0x8A, ids[2].left(4)) + ScriptedTcpServer::frame(0x8A, ids[2]) +
                ScriptedTcpServer::frame(0x8A, ids[1]));
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers->size() == 3; }, 15000));
    EXPECT_EQ((*answers)[0].first, 3);
    EXPECT_EQ((*answers)[0].second, std::nullopt);
    EXPECT_EQ((*answers)[1].first, 2);
    EXPECT_EQ((*answers)[2].first, 1);
    EXPECT_EQ((*answers)[2].second, PlatformError::url(PlatformError::timedOut));

    // The connection goes on.
    EXPECT_EQ(client.ws->state(), RelayWebSocket::State::running);
    client.receive();
    peer->write(ScriptedTcpServer::frame(0x82, "still here"));
    ASSERT_TRUE(client.waitForResults(1));
    EXPECT_NE(messageOf(client.log->results[0]), nullptr);
}

TEST(SocketWebSocket, CallsOutsideTheOpenConnection) {
    ScriptedTcpServer server;
    {
        // Before resume: send and ping are refused, a cancel ends it for good.
        Client client(server.url());
        EXPECT_EQ(client.ws->state(), RelayWebSocket::State::suspended);
        EXPECT_EQ(client.sendAndWait(QByteArray("x")),
                  PlatformError::url(PlatformError::cannotConnectToHost));
        client.ws->cancel(1000);
        EXPECT_EQ(client.ws->state(), RelayWebSocket::State::completed);
        client.ws->resume();
        EXPECT_EQ(server.nextConnection(300), nullptr);
        client.receive();
        expectError(client.failure(), PlatformError::cancelled, std::nullopt);
        EXPECT_EQ(client.sendAndWait(QByteArray("x")), PlatformError::url(PlatformError::cancelled));
    }
    {
        // Cancel during the upgrade sends nothing.
        Client client(server.url());
        client.ws->resume();
        ScriptedConnection* peer = server.nextConnection();
        ASSERT_NE(peer, nullptr);
        peer->readHead();
        client.ws->cancel(4000);
        EXPECT_TRUE(peer->waitForDisconnected());
        EXPECT_TRUE(peer->inbound().isEmpty());
    }
    {
        // A second receive is refused alone; the first still gets the next message.
        Client client(server.url());
        client.ws->resume();
        ScriptedConnection* peer = server.nextUpgradedConnection();
        ASSERT_NE(peer, nullptr);
        client.receive();
        client.receive();
        ASSERT_TRUE(client.waitForResults(1));
        EXPECT_EQ(*errorOf(client.log->results[0]), PlatformError::url(PlatformError::cannotParseResponse));
        peer->write(ScriptedTcpServer::frame(0x82, "next"));
        ASSERT_TRUE(client.waitForResults(2));
        EXPECT_NE(messageOf(client.log->results[1]), nullptr);
        EXPECT_EQ(client.ws->state(), RelayWebSocket::State::running);
    }
}

// While a received message waits for receive(), nothing more is read: the server cannot get its
// data out, and once the client reads again everything arrives, complete and in order.
TEST(SocketWebSocket, AWaitingMessageStopsReadingUntilItIsTaken) {
    ScriptedTcpServer server;
    Client client(server.url());
    client.ws->resume();
    ScriptedConnection* peer = server.nextUpgradedConnection();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(client.waitForOpen());

    constexpr int count = 96;
    const qsizetype size = 256 * 1024;
    for (int i = 0; i < count; ++i) {
        peer->write(ScriptedTcpServer::frame(0x82, QByteArray(size, static_cast<char>(i))));
    }
    // 24 MiB do not fit into loopback buffers that the client does not drain.
    EXPECT_FALSE(QTest::qWaitFor([&] { return peer->socket()->bytesToWrite() == 0; }, 1000));

    for (int i = 0; i < count; ++i) {
        client.receive();
        ASSERT_TRUE(client.waitForResults(i + 1));
        const auto* m = messageOf(client.log->results[i]);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(std::get<QByteArray>(*m), QByteArray(size, static_cast<char>(i)));
    }
}

// A server that stops reading: our sends are written partly, complete in order, and arrive intact
// once it reads again.
TEST(SocketWebSocket, SendsToAPeerThatStopsReadingCompleteInOrder) {
    ScriptedTcpServer server;
    Client client(server.url());
    client.ws->resume();
    ScriptedConnection* peer = server.nextUpgradedConnection();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(client.waitForOpen());
    peer->socket()->setReadBufferSize(1);

    constexpr int count = 24;
    const qsizetype size = 1048576;
    auto order = std::make_shared<std::vector<int>>();
    for (int i = 0; i < count; ++i) {
        client.ws->send(QByteArray(size, static_cast<char>('A' + i)),
                        [order, i](std::optional<PlatformError> e) {
                            EXPECT_EQ(e, std::nullopt);
                            order->push_back(i);
                        });
    }
    EXPECT_FALSE(QTest::qWaitFor([&] { return order->size() == count; }, 500));
    peer->socket()->setReadBufferSize(0);
    for (int i = 0; i < count; ++i) {
        const auto frame = peer->readFrame(20000);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->masked);
        ASSERT_EQ(frame->payload, QByteArray(size, static_cast<char>('A' + i)));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return order->size() == count; }, 15000));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ((*order)[i], i);
    }
}

TEST(SocketWebSocket, UnreachableUnknownAndSilentEndpointsGiveTheirStages) {
    {
        Client client(QStringLiteral("ws://127.0.0.1:%1/").arg(closedPort()));
        client.receive();
        client.ws->resume();
        const auto e = client.failure();
        expectError(e, PlatformError::cannotConnectToHost, QStringLiteral("connect"));
        ASSERT_NE(e->underlying(), nullptr);
        EXPECT_EQ(*e->underlying(), PlatformError::posix(ECONNREFUSED));
    }
    {
        Client client(QStringLiteral("ws://no-such-host.invalid:8001/"), 60);
        client.receive();
        client.ws->resume();
        const auto e = client.failure(70000);
        expectError(e, PlatformError::cannotFindHost, QStringLiteral("resolve"));
        ASSERT_NE(e->underlying(), nullptr);
        EXPECT_EQ(e->underlying()->domain(), DirectSocketError::resolverDomain);
    }
    for (const char* url : {"ws:///path", "ws://:8001/"}) {
        Client client(QString::fromLatin1(url));
        client.receive();
        client.ws->resume();
        expectError(client.failure(), PlatformError::badURL, QStringLiteral("resolve"));
    }
    {
        // Accepts the connection, never answers the upgrade.
        ScriptedTcpServer server;
        Client client(server.url(), 0.3);
        client.receive();
        client.ws->resume();
        expectError(client.failure(), PlatformError::timedOut, QStringLiteral("upgrade"));
    }
    {
        // A listener whose accept queue is full drops the handshake: the connect never completes.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 0), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        std::vector<int> fillers;
        for (int i = 0; i < 2; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers.push_back(filler);
        }
        QTest::qWait(50);
        Client client(QStringLiteral("ws://127.0.0.1:%1/").arg(ntohs(address.sin_port)), 0.5);
        client.receive();
        client.ws->resume();
        expectError(client.failure(), PlatformError::timedOut, QStringLiteral("connect"));
        for (int fd : fillers) {
            ::close(fd);
        }
        ::close(listener);
    }
}
