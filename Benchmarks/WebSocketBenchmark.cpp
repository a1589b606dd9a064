// PTY-sized binary messages over loopback through our plain-TCP WebSocket client, beside the same
// traffic through Qt's QWebSocket. The far end is a raw TCP server that answers the upgrade and
// then writes pre-encoded frames (or swallows what it gets), so the clients' own costs dominate.
#include "Shared/transport/SocketWebSocket.h"
#include "Shared/transport/WebSocketProtocol.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr int messagesPerIteration = 512;

void spinUntil(const std::function<bool()>& done) {
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
    }
}

QByteArray serverFrame(const QByteArray& payload) {
    QByteArray out(1, static_cast<char>(0x82));
    const auto n = static_cast<quint64>(payload.size());
    if (n < 126) {
        out.append(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out.append(static_cast<char>(126))
            .append(static_cast<char>(n >> 8))
            .append(static_cast<char>(n & 0xFF));
    } else {
        out.append(static_cast<char>(127));
        for (int s = 56; s >= 0; s -= 8) {
            out.append(static_cast<char>((n >> s) & 0xFF));
        }
    }
    return out + payload;
}

// Answers one upgrade, then blasts frames on request and counts the bytes it is sent.
class FrameServer {
public:
    FrameServer() {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            m_socket = m_server.nextPendingConnection();
            QObject::connect(m_socket, &QTcpSocket::readyRead, [this] { onReadyRead(); });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(m_server.serverPort())); }
    bool upgraded() const { return m_upgraded; }
    qint64 received() const { return m_received; }
    void blast(const QByteArray& frames) { m_socket->write(frames); }

private:
    void onReadyRead() {
        const QByteArray bytes = m_socket->readAll();
        if (m_upgraded) {
            m_received += bytes.size();
            return;
        }
        m_head += bytes;
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        if (end < 0) {
            return;
        }
        static const QRegularExpression keyLine(QStringLiteral("(?im)^Sec-WebSocket-Key:\\s*(\\S+)\\s*$"));
        const QByteArray key = keyLine.match(QString::fromLatin1(m_head)).captured(1).toLatin1();
        m_received += m_head.size() - end - 4;
        m_socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                        vl::WebSocketProtocol::acceptValue(key) + "\r\n\r\n");
        m_upgraded = true;
    }

    QTcpServer m_server;
    QTcpSocket* m_socket = nullptr;
    QByteArray m_head;
    bool m_upgraded = false;
    qint64 m_received = 0;
};

void BM_ReceiveOurs(benchmark::State& state) {
    const QByteArray payload(state.range(0), 'p');
    QByteArray frames;
    for (int i = 0; i < messagesPerIteration; ++i) {
        frames += serverFrame(payload);
    }
    FrameServer server;
    vl::SocketWebSocket ws(server.url(), 10);
    bool open = false;
    ws.onOpen = [&] { open = true; };
    ws.resume();
    spinUntil([&] { return open && server.upgraded(); });

    auto count = std::make_shared<int>(0);
    std::function<void(vl::RelayWebSocket::ReceiveResult)> onMessage;
    onMessage = [&, count](vl::RelayWebSocket::ReceiveResult result) {
        if (std::holds_alternative<vl::PlatformError>(result)) {
            return;
        }
        ++*count;
        ws.receive(onMessage);
    };
    ws.receive(onMessage);
    for (auto _ : state) {
        *count = 0;
        server.blast(frames);
        spinUntil([&] { return *count == messagesPerIteration; });
    }
    state.SetBytesProcessed(state.iterations() * messagesPerIteration * payload.size());
    onMessage = [](auto) {};
    ws.cancel(1000);
}

void BM_ReceiveQWebSocket(benchmark::State& state) {
    const QByteArray payload(state.range(0), 'p');
    QByteArray frames;
    for (int i = 0; i < messagesPerIteration; ++i) {
        frames += serverFrame(payload);
    }
    FrameServer server;
    QWebSocket ws;
    int count = 0;
    QObject::connect(&ws, &QWebSocket::binaryMessageReceived, [&](const QByteArray&) { ++count; });
    bool open = false;
    QObject::connect(&ws, &QWebSocket::connected, [&] { open = true; });
    ws.open(server.url());
    spinUntil([&] { return open && server.upgraded(); });
    for (auto _ : state) {
        count = 0;
        server.blast(frames);
        spinUntil([&] { return count == messagesPerIteration; });
    }
    state.SetBytesProcessed(state.iterations() * messagesPerIteration * payload.size());
    ws.abort();
}

void BM_SendOurs(benchmark::State& state) {
    const QByteArray payload(state.range(0), 'i');
    FrameServer server;
    vl::SocketWebSocket ws(server.url(), 10);
    bool open = false;
    ws.onOpen = [&] { open = true; };
    ws.resume();
    spinUntil([&] { return open && server.upgraded(); });
    const qint64 frameSize =
        vl::WebSocketProtocol::encodeFrame(vl::WebSocketProtocol::binary, payload).size();
    qint64 expected = server.received();
    for (auto _ : state) {
        for (int i = 0; i < messagesPerIteration; ++i) {
            ws.send(payload, nullptr);
        }
        expected += frameSize * messagesPerIteration;
        spinUntil([&] { return server.received() >= expected; });
    }
    state.SetBytesProcessed(state.iterations() * messagesPerIteration * payload.size());
    ws.cancel(1000);
}

void BM_SendQWebSocket(benchmark::State& state) {
    const QByteArray payload(state.range(0), 'i');
    FrameServer server;
    QWebSocket ws;
    bool open = false;
    QObject::connect(&ws, &QWebSocket::connected, [&] { open = true; });
    ws.open(server.url());
    spinUntil([&] { return open && server.upgraded(); });
    const qint64 frameSize =
        vl::WebSocketProtocol::encodeFrame(vl::WebSocketProtocol::binary, payload).size();
    qint64 expected = server.received();
    for (auto _ : state) {
        for (int i = 0; i < messagesPerIteration; ++i) {
            ws.sendBinaryMessage(payload);
        }
        expected += frameSize * messagesPerIteration;
        spinUntil([&] { return server.received() >= expected; });
    }
    state.SetBytesProcessed(state.iterations() * messagesPerIteration * payload.size());
    ws.abort();
}

// Typical terminal output chunks: a line, a screenful, a large burst, the PTY read limit.
#define PTY_SIZES Arg(256)->Arg(4096)->Arg(16384)->Arg(65536)->UseRealTime()
BENCHMARK(BM_ReceiveOurs)->PTY_SIZES;
BENCHMARK(BM_ReceiveQWebSocket)->PTY_SIZES;
BENCHMARK(BM_SendOurs)->PTY_SIZES;
BENCHMARK(BM_SendQWebSocket)->PTY_SIZES;

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
