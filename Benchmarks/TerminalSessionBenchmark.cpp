// A terminal session against the test relay/Host on loopback: PTY output through the whole relay
// path (WebSocket, frame decoding, the session's sid check) into the session's view, beside the
// same bytes fed to the view alone; a flood into a real terminal window (with its chat surface
// available) beside the same bytes shown by a local session's window; and the round trip of one
// keystroke to its echo, beside the same round trip over a raw QWebSocket echo.
#include "InterleavedRuns.h"
#include "Shared/client/VantraloomClient.h"
#include "Support/TestRelayServer.h"
#include "platform/WebView.h"
#include "terminal/AttachmentTerminalView.h"
#include "terminal/TerminalSessionController.h"
#include "terminal/TerminalWindowController.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QWindow>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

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

// ---- a flood into a real terminal window, beside a local session's window on the same bytes

// A Host on its own thread, as a real one is its own process: it answers "attach", and each time
// the session types Return it floods `totalBytes` of output followed by a cursor-position query;
// the session's answer to that query, arriving after every byte was shown, ends a run.
class FloodingHost : public QThread {
public:
    FloodingHost() {
        start();
        m_ready.acquire();
    }
    ~FloodingHost() override {
        m_stop = true;
        wait();
    }
    vl::ConnectionSettings profile() const { return *m_profile; }
    int answers() const { return m_answers.load(); }

protected:
    void run() override {
        TestRelayServer server;
        server.setSecret(QStringLiteral("pw"));
        server.on(QStringLiteral("attach"),
                  [](TestRelayConnection& connection, const vl::MessagePackValue::Map&) {
                      connection.sendControl(
                          {{QStringLiteral("t"), TestRelayServer::str(QStringLiteral("attach_ok"))},
                           {QStringLiteral("sessionId"), TestRelayServer::str(QStringLiteral("bench"))},
                           {QStringLiteral("sid"), TestRelayServer::integer(1)}});
                  });
        m_profile = server.profile(vl::ConnectionMode::direct);
        m_ready.release();
        const QByteArray chunk = outputChunk();
        std::vector<size_t> seen;
        QEventLoop loop;
        while (!m_stop) {
            loop.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 20);
            for (int index = 0; TestRelayConnection* peer = server.connection(index); ++index) {
                seen.resize(std::max<size_t>(seen.size(), size_t(index) + 1));
                const auto& received = peer->received();
                for (; seen[size_t(index)] < received.size(); ++seen[size_t(index)]) {
                    const auto& frame = received[seen[size_t(index)]];
                    if (frame.kind != TestRelayConnection::Frame::Kind::ptyInput) {
                        continue;
                    }
                    if (frame.data == "\r") {
                        for (qsizetype sent = 0; sent < totalBytes; sent += chunkBytes) {
                            peer->sendPTYOutput(1, chunk);
                        }
                        peer->sendPTYOutput(1, "\x1b[6n");
                    } else if (frame.data.startsWith("\x1b[") && frame.data.endsWith('R')) {
                        ++m_answers;
                    }
                }
            }
        }
    }

private:
    QSemaphore m_ready;
    std::optional<vl::ConnectionSettings> m_profile;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answers{0};
};

// CPU time of this process so far, in clock ticks: all threads, and those of software OpenGL
// (Mesa's llvmpipe), which would composite a window drawn through OpenGL.
struct CpuTicks {
    long long all = 0;
    long long softwareGL = 0;
};
CpuTicks cpuTicks() {
    CpuTicks ticks;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(task + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('(');
        const qsizetype close = line.lastIndexOf(')');
        const QByteArray name = line.mid(open + 1, close - open - 1);
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        // After the name: state is field 0, utime field 11, stime field 12.
        const long long used = fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : 0;
        ticks.all += used;
        if (name.startsWith("llvmpipe")) {
            ticks.softwareGL += used;
        }
    }
    return ticks;
}

void showWindow(vl::TerminalWindowController& window) {
    window.show();
    spinUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); });
}

// From the Return that starts the flood to the session's answer to the query after its last byte.
void BM_RemoteFloodIntoWindow(benchmark::State& state) {
    FloodingHost host;
    const vl::ConnectionSettings profile = host.profile();
    auto session = std::make_unique<vl::TerminalSessionController>(
        agent(), std::nullopt, profile, std::nullopt, profile, vl::SessionUIPreference::terminal);
    session->setDiagnostics([](const QString&, const QMap<QString, QString>&) {});
    vl::TerminalSessionController* live = session.get();
    vl::TerminalWindowController window(std::move(session));
    showWindow(window);
    live->activate(true);
    spinUntil([&] { return live->sid() == 1; });
    state.counters["cols"] = live->terminal()->columns();
    state.counters["rows"] = live->terminal()->rows();
    const CpuTicks start = cpuTicks();
    for (auto _ : state) {
        const int before = host.answers();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        QApplication::sendEvent(live->terminal(), &press);
        spinUntil([&] { return host.answers() > before; });
    }
    const CpuTicks end = cpuTicks();
    // The share of the process's CPU time spent compositing in software OpenGL during the floods.
    state.counters["gl_cpu_share"] =
        double(end.softwareGL - start.softwareGL) / double(std::max(1LL, end.all - start.all));
    state.SetBytesProcessed(state.iterations() * totalBytes);
    window.close();
}
BENCHMARK(BM_RemoteFloodIntoWindow)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

// The same bytes shown by a local session's window of the same size: `cat` of them on the view's
// pseudo-terminal, from the start to the child's exit, which is reported after all its output.
void BM_LocalCatIntoWindow(benchmark::State& state) {
    static QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("flood.txt"));
    if (!QFile::exists(file)) {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly)) {
            state.SkipWithError("cannot write the flood file");
            return;
        }
        const QByteArray chunk = outputChunk();
        for (qsizetype sent = 0; sent < totalBytes; sent += chunkBytes) {
            out.write(chunk);
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        vl::TerminalLaunch launch;
        launch.executable = QStringLiteral("/bin/cat");
        launch.arguments = {file};
        vl::AgentRecord record = agent();
        auto session = std::make_unique<vl::TerminalSessionController>(
            record, launch, std::nullopt, std::nullopt, std::nullopt, vl::SessionUIPreference::terminal);
        vl::TerminalSessionController* live = session.get();
        vl::TerminalWindowController window(std::move(session));
        showWindow(window);
        bool ended = false;
        QObject::connect(live->terminal(), &vl::TerminalView::processTerminated, [&] { ended = true; });
        state.counters["cols"] = live->terminal()->columns();
        state.counters["rows"] = live->terminal()->rows();
        state.ResumeTiming();
        live->activate(true);
        spinUntil([&] { return ended; });
        state.PauseTiming();
        window.close();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * totalBytes);
}
BENCHMARK(BM_LocalCatIntoWindow)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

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
    vl::WebView::prepareProcess();
    QApplication app(argc, argv);
    return runInterleaved(argc, argv);
}
