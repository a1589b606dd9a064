// A terminal session against the test relay/Host on loopback: PTY output through the whole relay
// path (WebSocket, frame decoding, the session's sid check) into the session's view, beside the
// same bytes fed to the view alone; and the round trip of one keystroke to its echo, beside the
// same round trip over a raw QWebSocket echo.
#include "Shared/client/VantraloomClient.h"
#include "Support/TestRelayServer.h"
#include "terminal/AttachmentTerminalView.h"
#include "terminal/TerminalSessionController.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QWebSocket>
#include <QWebSocketServer>
#include <benchmark/benchmark.h>

#include <memory>

using vl::MessagePackValue;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;

namespace {

constexpr qsizetype chunkBytes = 16 * 1024;
constexpr qsizetype totalBytes = 64 * 1024 * 1024;

void spinUntil(const std::function<bool()>& done) {
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
    }
}

// Agent output: coloured lines of text, as a busy agent writes them.
QByteArray outputChunk() {
    QByteArray chunk;
    int line = 0;
    while (chunk.size() < chunkBytes) {
        chunk += "\x1b[32m" + QByteArray::number(line++) + "\x1b[0m compiling src/module_" +
                 QByteArray::number(line % 97) + ".cpp with -O2 -Wall -Wextra ... ok\r\n";
    }
    chunk.truncate(chunkBytes);
    return chunk;
}

vl::AgentRecord agent() {
    vl::AgentRecord record;
    record.sessionId = QStringLiteral("bench");
    record.source = QStringLiteral("pty");
    record.status = QStringLiteral("working");
    return record;
}

// An attached session and its far end.
struct AttachedSession {
    TestRelayServer server;
    std::unique_ptr<vl::TerminalSessionController> session;
    TestRelayConnection* peer = nullptr;
    int changes = 0;

    AttachedSession() {
        session = std::make_unique<vl::TerminalSessionController>(
            agent(), std::nullopt, server.profile(vl::ConnectionMode::direct), std::nullopt, std::nullopt,
            vl::SessionUIPreference::terminal);
        session->setDiagnostics([](const QString&, const QMap<QString, QString>&) {});
        QObject::connect(session.get(), &vl::TerminalSessionController::stateChanged, [this] { ++changes; });
        session->view()->resize(960, 600);
        session->activate(false);
        peer = server.waitForConnection();
        peer->waitForControl(QStringLiteral("attach"));
        peer->sendControl(
            {{QStringLiteral("t"), MessagePackValue::fromString(QStringLiteral("attach_ok"))},
             {QStringLiteral("sessionId"), MessagePackValue::fromString(QStringLiteral("bench"))},
             {QStringLiteral("sid"), MessagePackValue::fromInt(1)}});
        spinUntil([this] { return session->sid() == 1; });
    }

    // A message the session answers in order after everything sent before it.
    void fence() {
        const QString marker = QStringLiteral("暂时无法读取终端历史，请重新滚动重试");
        peer->sendControl(
            {{QStringLiteral("t"), MessagePackValue::fromString(QStringLiteral("session_scroll_result"))},
             {QStringLiteral("sid"), MessagePackValue::fromInt(1)},
             {QStringLiteral("ok"), MessagePackValue::fromBool(false)}});
        spinUntil([&] { return session->status()->text() == marker; });
    }
};

void BM_SessionOutputThroughRelay(benchmark::State& state) {
    AttachedSession attached;
    const QByteArray chunk = outputChunk();
    for (auto _ : state) {
        for (qsizetype sent = 0; sent < totalBytes; sent += chunkBytes) {
            attached.peer->sendPTYOutput(1, chunk);
        }
        attached.fence();
    }
    state.SetBytesProcessed(state.iterations() * totalBytes);
}
BENCHMARK(BM_SessionOutputThroughRelay)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ViewAloneOnTheSameBytes(benchmark::State& state) {
    vl::AttachmentTerminalView view;
    view.resize(936, 592);
    const QByteArray chunk = outputChunk();
    for (auto _ : state) {
        for (qsizetype sent = 0; sent < totalBytes; sent += chunkBytes) {
            view.feed(chunk);
        }
        QCoreApplication::processEvents();
    }
    state.SetBytesProcessed(state.iterations() * totalBytes);
}
BENCHMARK(BM_ViewAloneOnTheSameBytes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One key typed in the session, echoed by the Host as PTY output, shown by the session.
void BM_KeystrokeEchoThroughSession(benchmark::State& state) {
    AttachedSession attached;
    size_t seen = attached.peer->received().size();
    for (auto _ : state) {
        const int before = attached.changes;
        attached.session->terminal()->send("a");
        spinUntil([&] {
            const auto& received = attached.peer->received();
            for (; seen < received.size(); ++seen) {
                if (received[seen].kind == TestRelayConnection::Frame::Kind::ptyInput) {
                    ++seen;
                    return true;
                }
            }
            return false;
        });
        attached.peer->sendPTYOutput(1, "a");
        spinUntil([&] { return attached.changes > before; });
    }
}
BENCHMARK(BM_KeystrokeEchoThroughSession)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same round trip over a raw WebSocket: the client sends one byte, the server echoes it.
void BM_KeystrokeEchoRawWebSocket(benchmark::State& state) {
    QWebSocketServer server(QStringLiteral("echo"), QWebSocketServer::NonSecureMode);
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QWebSocketServer::newConnection, [&server] {
        QWebSocket* socket = server.nextPendingConnection();
        QObject::connect(socket, &QWebSocket::binaryMessageReceived,
                         [socket](const QByteArray& message) { socket->sendBinaryMessage(message); });
    });
    QWebSocket client;
    int echoes = 0;
    QObject::connect(&client, &QWebSocket::binaryMessageReceived, [&echoes](const QByteArray&) { ++echoes; });
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort())));
    spinUntil([&] { return client.state() == QAbstractSocket::ConnectedState; });
    for (auto _ : state) {
        const int before = echoes;
        client.sendBinaryMessage(QByteArray(1, 'a'));
        spinUntil([&] { return echoes > before; });
    }
}
BENCHMARK(BM_KeystrokeEchoRawWebSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
