// What the three WebSocket transports put on the wire and make of what comes off it, checked against
// raw servers on loopback that write exactly the bytes a test needs.

#include "Shared/transport/DirectWebSocket.h"
#include "Shared/transport/RelayWebSocketTask.h"
#include "Shared/transport/SocketWebSocket.h"
#include "Support/ScriptedTcpServer.h"
#include "Support/TestCertificate.h"
#include "Support/TlsTestServer.h"
#include "TransportTestHarness.h"

#include <QDir>
#include <QSslSocket>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace transporttest;
using vl::ConnectionSettings;
using vl::PlatformError;
using vl::RelayWebSocket;
using vltest::ScriptedConnection;
using vltest::ScriptedTcpServer;
using vltest::TestCertificate;
using vltest::TlsTestServer;

namespace {

constexpr int deadline = 60000;

const TestCertificate& certificate() {
    static const TestCertificate made = TestCertificate::make(QStringLiteral("Wire"));
    return made;
}

enum class Transport { plain, direct, relay };

std::string nameOf(Transport transport) {
    switch (transport) {
    case Transport::plain:
        return "ws";
    case Transport::direct:
        return "direct wss";
    case Transport::relay:
        return "relay wss";
    }
    return {};
}

struct Log {
    int opened = 0;
    std::vector<int> closes;
};

// One transport under test, with what it reported.
struct Endpoint {
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::shared_ptr<Results> results = std::make_shared<Results>();
    std::unique_ptr<QObject> owner;
    RelayWebSocket* ws = nullptr;

    Endpoint(Transport transport, const QString& url) {
        auto l = log;
        switch (transport) {
        case Transport::plain:
        case Transport::direct: {
            vl::DirectRelayWebSocket* direct = nullptr;
            if (transport == Transport::plain) {
                auto* socket = new vl::SocketWebSocket(url, 10);
                owner.reset(socket);
                direct = socket;
            } else {
                auto* socket = new vl::DirectWebSocket(
                    url, vl::DirectWebSocket::parameters(certificate().sha256Hex(), true));
                owner.reset(socket);
                direct = socket;
            }
            direct->onOpen = [l] { ++l->opened; };
            direct->onClose = [l](int code) { l->closes.push_back(code); };
            ws = direct;
            break;
        }
        case Transport::relay: {
            const ConnectionSettings settings(QUuid::createUuid(), url, QStringLiteral("host-1"), {},
                                              certificate().sha256Hex(), {}, std::nullopt);
            vl::RelayWebSocketTask::Configuration configuration =
                vl::RelayWebSocketTask::sessionConfiguration(settings);
            configuration.bypassProxy = true;
            auto* task = new vl::RelayWebSocketTask(configuration, vl::RelayWebSocketTask::request(settings),
                                                    vl::RelayWebSocketTask::pin(settings));
            task->onOpen = [l](const QString&) { ++l->opened; };
            task->onClose = [l](int code, const QByteArray&) { l->closes.push_back(code); };
            owner.reset(task);
            ws = task;
            break;
        }
        }
    }
    bool waitForOpen() {
        return QTest::qWaitFor([&] { return log->opened > 0; }, deadline);
    }
    // The next receive, waited for.
    std::optional<RelayWebSocket::ReceiveResult> next() {
        const size_t before = results->received.size();
        receiveInto(*ws, results);
        if (!waitForCount(results, before + 1, deadline)) {
            return std::nullopt;
        }
        return results->received.back();
    }
};

// A raw server of either kind: plain TCP, or TLS whose decrypted stream the test reads and writes
// itself once the handshake is done.
struct RawServer {
    Transport transport;
    ScriptedTcpServer plain;
    TlsTestServer tls{certificate()};
    std::unique_ptr<ScriptedConnection> taken;

    explicit RawServer(Transport t, const QHostAddress& address = QHostAddress::LocalHost)
        : transport(t), plain(address) {
        if (transport != Transport::plain) {
            tls.start(address);
        }
    }
    quint16 port() const { return transport == Transport::plain ? plain.port() : tls.serverPort(); }
    QString url(const QString& path = QStringLiteral("/"),
                const QString& host = QStringLiteral("127.0.0.1")) const {
        return QStringLiteral("%1://%2:%3%4")
            .arg(transport == Transport::plain ? QStringLiteral("ws") : QStringLiteral("wss"), host)
            .arg(port())
            .arg(path);
    }
    // The next connection, its request head still unread.
    ScriptedConnection* accept() {
        if (transport == Transport::plain) {
            return plain.nextConnection(deadline);
        }
        if (!QTest::qWaitFor([&] { return tls.handshakeCount() > 0 && !tls.connections().isEmpty(); },
                             deadline)) {
            return nullptr;
        }
        QSslSocket* socket = tls.connections().value(0);
        QObject::disconnect(socket, &QIODevice::readyRead, &tls, nullptr);
        taken = std::make_unique<ScriptedConnection>(socket);
        taken->inbound() = tls.received() + socket->readAll();
        return taken.get();
    }
    // The next connection, upgraded.
    ScriptedConnection* upgrade() {
        ScriptedConnection* connection = accept();
        if (!connection) {
            return nullptr;
        }
        const QByteArray head = connection->readHead(deadline);
        if (head.isEmpty()) {
            return nullptr;
        }
        connection->acceptUpgrade(head);
        return connection;
    }
};

QByteArray closeFrame(const QByteArray& payload) {
    return ScriptedTcpServer::frame(0x88, payload);
}

QByteArray codeBytes(int code) {
    QByteArray bytes(2, Qt::Uninitialized);
    bytes[0] = char(code >> 8);
    bytes[1] = char(code & 0xFF);
    return bytes;
}

std::optional<int> codeOf(const ScriptedConnection::Frame& frame) {
    if (frame.opcode != 0x8 || frame.payload.size() < 2) {
        return std::nullopt;
    }
    return (quint8(frame.payload[0]) << 8) | quint8(frame.payload[1]);
}

// The local port of a connection as its server sees it.
quint16 clientPort(const ScriptedConnection& connection) {
    return connection.socket()->peerPort();
}

// Whether this process's TCP socket bound to `localPort` has TCP_NODELAY set; nothing when no
// such socket is found.
std::optional<bool> noDelayOfLocalSocket(quint16 localPort, quint16 remotePort) {
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::Files);
    for (const QString& entry : entries) {
        bool ok = false;
        const int fd = entry.toInt(&ok);
        if (!ok) {
            continue;
        }
        sockaddr_storage local{};
        sockaddr_storage remote{};
        socklen_t localLength = sizeof local;
        socklen_t remoteLength = sizeof remote;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
            local.ss_family != AF_INET) {
            continue;
        }
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
        if (ntohs(l.sin_port) != localPort || ntohs(r.sin_port) != remotePort) {
            continue;
        }
        int value = 0;
        socklen_t length = sizeof value;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) {
            return std::nullopt;
        }
        return value != 0;
    }
    return std::nullopt;
}

class Wire : public ::testing::TestWithParam<Transport> {};

std::string paramName(const ::testing::TestParamInfo<Transport>& info) {
    switch (info.param) {
    case Transport::plain:
        return "PlainTcp";
    case Transport::direct:
        return "DirectTls";
    case Transport::relay:
        return "RelayTls";
    }
    return {};
}

} // namespace

TEST_P(Wire, FramesBeforeTheEndOfTheStreamAllReachASlowOwnerWithTheClose) {
    ASSERT_TRUE(certificate().isValid());
    for (const int count : {3, 2000}) {
        RawServer server(GetParam());
        Endpoint client(GetParam(), server.url());
        client.ws->resume();
        ScriptedConnection* connection = server.upgrade();
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(client.waitForOpen());
        // Messages, a close and the end of the stream in one burst, before the owner reads at all.
        QByteArray burst;
        for (int i = 0; i < count; ++i) {
            burst += ScriptedTcpServer::frame(0x82, QByteArray::number(i));
        }
        burst += closeFrame(codeBytes(4001));
        connection->write(burst);
        connection->socket()->disconnectFromHost();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return !connection->socket() ||
                       connection->socket()->state() == QAbstractSocket::UnconnectedState;
            },
            deadline));
        QTest::qWait(50); // the client sees the end of the stream before its owner reads

        for (int i = 0; i < count; ++i) {
            const auto result = client.next();
            ASSERT_TRUE(result) << nameOf(GetParam()) << " message " << i;
            const auto* message = messageOf(*result);
            ASSERT_NE(message, nullptr) << nameOf(GetParam()) << " message " << i << " of " << count;
            EXPECT_TRUE(*message == RelayWebSocket::Message(QByteArray::number(i)));
        }
        const auto end = client.next();
        ASSERT_TRUE(end);
        ASSERT_NE(errorOf(*end), nullptr);
        EXPECT_TRUE(errorOf(*end)->isURLError(PlatformError::networkConnectionLost));
        EXPECT_EQ(client.log->closes, std::vector<int>{4001}) << nameOf(GetParam()) << " " << count;
    }
}

TEST_P(Wire, ACloseThatBreaksTheRulesFailsTheConnectionAndNothingInvalidIsEchoed) {
    const QByteArray invalid[] = {
        codeBytes(999),  codeBytes(1005), codeBytes(1006), codeBytes(1015),
        codeBytes(2000), codeBytes(5000), codeBytes(0),    codeBytes(1000) + "\xC3\x28"};
    for (const QByteArray& payload : invalid) {
        RawServer server(GetParam());
        Endpoint client(GetParam(), server.url());
        client.ws->resume();
        ScriptedConnection* connection = server.upgrade();
        ASSERT_NE(connection, nullptr);
        receiveInto(*client.ws, client.results);
        connection->write(closeFrame(payload));
        const auto answer = connection->readFrame(deadline);
        ASSERT_TRUE(answer) << nameOf(GetParam()) << " " << payload.toHex().constData();
        EXPECT_EQ(codeOf(*answer), 1002) << nameOf(GetParam()) << " " << payload.toHex().constData();
        const auto e = failureIn(client.results);
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->isURLError(PlatformError::networkConnectionLost));
        EXPECT_EQ(client.log->closes, std::vector<int>{1006}) << payload.toHex().constData();
    }
    // A code the rules allow is echoed as it came and reported as it is.
    for (const int code : {1000, 1003, 1011, 3000, 4999}) {
        RawServer server(GetParam());
        Endpoint client(GetParam(), server.url());
        client.ws->resume();
        ScriptedConnection* connection = server.upgrade();
        ASSERT_NE(connection, nullptr);
        receiveInto(*client.ws, client.results);
        connection->write(closeFrame(codeBytes(code) + "caf\xC3\xA9"));
        const auto answer = connection->readFrame(deadline);
        ASSERT_TRUE(answer);
        EXPECT_EQ(codeOf(*answer), code);
        ASSERT_TRUE(failureIn(client.results));
        EXPECT_EQ(client.log->closes, std::vector<int>{code});
    }
}

TEST_P(Wire, AProtocolViolationSendsACloseBeforeTheConnectionEnds) {
    struct Case {
        QByteArray frame;
        int code;
        PlatformError::URLErrorCode error;
    };
    const Case cases[] = {
        {ScriptedTcpServer::frame(0x82, "x", true), 1002, PlatformError::cannotParseResponse},
        {ScriptedTcpServer::frame(0x81, "\xFF"), 1007, PlatformError::cannotDecodeContentData},
        {ScriptedTcpServer::frameHeader(0x82, 2097153), 1009, PlatformError::dataLengthExceedsMaximum},
    };
    for (const Case& c : cases) {
        RawServer server(GetParam());
        Endpoint client(GetParam(), server.url());
        client.ws->resume();
        ScriptedConnection* connection = server.upgrade();
        ASSERT_NE(connection, nullptr);
        receiveInto(*client.ws, client.results);
        connection->write(c.frame);
        const auto answer = connection->readFrame(deadline);
        ASSERT_TRUE(answer) << nameOf(GetParam()) << " " << c.code;
        EXPECT_EQ(codeOf(*answer), c.code) << nameOf(GetParam());
        const auto e = failureIn(client.results);
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->isURLError(c.error)) << nameOf(GetParam()) << " " << c.code;
    }
}

TEST_P(Wire, TheRequestNamesThePathAndHostExactlyAsWritten) {
    RawServer server(GetParam());
    const QString url = server.url(QStringLiteral("/%7euser/a%2Fb%2f?q=%7e"), QStringLiteral("LocalHost"));
    Endpoint client(GetParam(), url);
    client.ws->resume();
    ScriptedConnection* connection = server.accept();
    ASSERT_NE(connection, nullptr);
    const QByteArray head = connection->readHead(deadline);
    EXPECT_TRUE(head.startsWith("GET /%7euser/a%2Fb%2f?q=%7e HTTP/1.1\r\n")) << head.constData();
    EXPECT_TRUE(head.contains("\r\nHost: LocalHost:" + QByteArray::number(server.port()) + "\r\n"))
        << head.constData();
}

TEST_P(Wire, SmallWritesLeaveAtOnce) {
    RawServer server(GetParam());
    Endpoint client(GetParam(), server.url());
    client.ws->resume();
    ScriptedConnection* connection = server.upgrade();
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(client.waitForOpen());
    EXPECT_EQ(noDelayOfLocalSocket(clientPort(*connection), server.port()), std::optional<bool>(true))
        << nameOf(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Transports, Wire,
                         ::testing::Values(Transport::plain, Transport::direct, Transport::relay), paramName);

TEST(WireClose, AReasonIsCutBetweenCharacters) {
    RawServer server(Transport::relay);
    Endpoint client(Transport::relay, server.url());
    client.ws->resume();
    ScriptedConnection* connection = server.upgrade();
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(client.waitForOpen());
    const QByteArray reason = QString(70, QChar(0xE9)).toUtf8();
    client.ws->cancel(4000, reason);
    const auto close = connection->readFrame(deadline);
    ASSERT_TRUE(close);
    EXPECT_EQ(codeOf(*close), 4000);
    const QByteArray sent = close->payload.mid(2);
    EXPECT_EQ(sent, reason.first(122));
    EXPECT_EQ(QString::fromUtf8(sent), QString(61, QChar(0xE9)));
}

TEST(WireOpening, ARelayHoldsSendsAndPingsUntilItIsOpen) {
    RawServer server(Transport::relay);
    Endpoint client(Transport::relay, server.url());
    client.ws->resume();
    auto pinged = std::make_shared<std::optional<std::optional<PlatformError>>>();
    auto sent = std::make_shared<std::optional<std::optional<PlatformError>>>();
    client.ws->sendPing([pinged](std::optional<PlatformError> e) { *pinged = e; });
    client.ws->send(QByteArray("early"), [sent](std::optional<PlatformError> e) { *sent = e; });
    ScriptedConnection* connection = server.accept();
    ASSERT_NE(connection, nullptr);
    const QByteArray head = connection->readHead(deadline);
    ASSERT_FALSE(head.isEmpty());
    QTest::qWait(100);
    EXPECT_FALSE(pinged->has_value()) << "a ping before the open waits for it";
    EXPECT_FALSE(sent->has_value());
    connection->acceptUpgrade(head);
    const auto ping = connection->readFrame(deadline);
    ASSERT_TRUE(ping);
    ASSERT_EQ(ping->opcode, 0x9);
    connection->write(ScriptedTcpServer::frame(0x8A, ping->payload));
    const auto message = connection->readFrame(deadline);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->opcode, 0x2);
    EXPECT_EQ(message->payload, "early");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pinged->has_value() && sent->has_value(); }, deadline));
    EXPECT_EQ(**pinged, std::nullopt);
    EXPECT_EQ(**sent, std::nullopt);

    // An opening that fails fails what it held with its own error.
    RawServer refusing(Transport::relay);
    Endpoint refused(Transport::relay, refusing.url());
    refused.ws->resume();
    auto held = std::make_shared<std::optional<std::optional<PlatformError>>>();
    refused.ws->sendPing([held](std::optional<PlatformError> e) { *held = e; });
    ScriptedConnection* refusal = refusing.accept();
    ASSERT_NE(refusal, nullptr);
    ASSERT_FALSE(refusal->readHead(deadline).isEmpty());
    refusal->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return held->has_value(); }, deadline));
    ASSERT_TRUE(held->value());
    EXPECT_TRUE(held->value()->isURLError(PlatformError::badServerResponse));
}

TEST(WireOpening, AnUnroutableAddressOverDirectWssCarriesItsPosixError) {
    // TCP to a multicast address has no route on Linux.
    Endpoint client(Transport::direct, QStringLiteral("wss://224.0.0.1:9/"));
    receiveInto(*client.ws, client.results);
    client.ws->resume();
    const auto e = failureIn(client.results);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->isURLError(PlatformError::cannotConnectToHost)) << e->description().toStdString();
    ASSERT_NE(e->underlying(), nullptr);
    EXPECT_EQ(*e->underlying(), PlatformError::posix(ENETUNREACH));
}
