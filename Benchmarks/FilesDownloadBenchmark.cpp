// A 20 MiB file read through the files window over loopback, chunk by chunk with a request per
// chunk, from choosing it to its preview; beside the raw rate of the same bytes pushed by the Host
// as back-to-back 128 KiB chunks to a plain client with no request between them.
#include "Shared/client/VantraloomClient.h"
#include "Shared/client/VantraloomClientListener.h"
#include "Shared/records/SessionFileChunk.h"
#include "Support/TestRelayServer.h"
#include "Support/TestWorkspaceHost.h"
#include "review/TerminalFilePreview.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <memory>

using vl::TerminalFilePreview;
using vltest::TestRelayServer;
using vltest::TestWorkspaceHost;

namespace {

constexpr qint64 fileBytes = vl::SessionFileChunk::maximumFileSize;

void spinUntil(const std::function<bool()>& done) {
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
    }
}

// A workspace holding one 20 MiB file of random bytes, served by a Host on loopback.
struct Workspace {
    Workspace() {
        QByteArray bytes(fileBytes, Qt::Uninitialized);
        QRandomGenerator generator(7);
        generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
    }
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("capture.bin"));
    TestRelayServer server;
    TestWorkspaceHost host{server, dir.path(), QStringLiteral("s1")};
};

// Counts the chunk bytes a plain client is handed.
class ChunkCounter : public vl::VantraloomClientListener {
public:
    void client(vl::VantraloomClient*, const vl::ConnectionState&) override {}
    void clientIsReady(vl::VantraloomClient*) override { ready = true; }
    void client(vl::VantraloomClient*, const vl::ControlMessage& message) override {
        if (const std::optional<vl::SessionFileChunk> chunk = vl::SessionFileChunk::fromMessage(message)) {
            received += chunk->data.size();
            ++replies;
        }
    }
    void client(vl::VantraloomClient*, const QByteArray&, int) override {}

    bool ready = false;
    qint64 received = 0;
    int replies = 0;
};

void BM_DownloadThroughTheWindow(benchmark::State& state) {
    Workspace workspace;
    auto window = TerminalFilePreview::make();
    window->bind(QStringLiteral("s1"), workspace.server.profile(vl::ConnectionMode::direct));
    spinUntil([&] { return window->ready; });
    for (auto _ : state) {
        window->select(TerminalFilePreview::FileDetail{workspace.path, std::nullopt});
        spinUntil([&] { return window->pendingDownloads() == 0 && window->previewData(); });
        if (window->previewData()->size() != fileBytes) {
            state.SkipWithError("the file did not arrive whole");
            break;
        }
        window->select(TerminalFilePreview::NoDetail{});
    }
    state.SetBytesProcessed(state.iterations() * fileBytes);
}
BENCHMARK(BM_DownloadThroughTheWindow)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RawChunksPushedToAClient(benchmark::State& state) {
    Workspace workspace;
    ChunkCounter counter;
    vl::VantraloomClient client(workspace.server.profile(vl::ConnectionMode::direct), &counter);
    client.connect();
    spinUntil([&] { return counter.ready; });
    // One read makes the Host know the connection and warms its cache of the file.
    client.sendControl({{QStringLiteral("t"), TestRelayServer::str(QStringLiteral("session_file_read"))},
                        {QStringLiteral("requestId"), TestRelayServer::str(QStringLiteral("warm"))},
                        {QStringLiteral("sessionId"), TestRelayServer::str(QStringLiteral("s1"))},
                        {QStringLiteral("path"), TestRelayServer::str(workspace.path)},
                        {QStringLiteral("offset"), TestRelayServer::integer(0)}});
    spinUntil([&] { return counter.replies == 1; });
    for (auto _ : state) {
        counter.received = 0;
        workspace.host.pushFile(workspace.path, QStringLiteral("push"));
        spinUntil([&] { return counter.received == fileBytes; });
    }
    state.SetBytesProcessed(state.iterations() * fileBytes);
}
BENCHMARK(BM_RawChunksPushedToAClient)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same strictly sequential reads, one request per chunk, by a plain client that keeps only a
// count: what the request-per-chunk exchange itself allows, without the window's work.
class SequentialReader : public vl::VantraloomClientListener {
public:
    void client(vl::VantraloomClient*, const vl::ConnectionState&) override {}
    void clientIsReady(vl::VantraloomClient*) override { ready = true; }
    void client(vl::VantraloomClient* client, const vl::ControlMessage& message) override {
        if (const std::optional<vl::SessionFileChunk> chunk = vl::SessionFileChunk::fromMessage(message)) {
            received += chunk->data.size();
            if (chunk->eof) {
                done = true;
            } else {
                ask(client);
            }
        }
    }
    void client(vl::VantraloomClient*, const QByteArray&, int) override {}

    void ask(vl::VantraloomClient* client) {
        client->sendControl(
            {{QStringLiteral("t"), TestRelayServer::str(QStringLiteral("session_file_read"))},
             {QStringLiteral("requestId"), TestRelayServer::str(QStringLiteral("sequential"))},
             {QStringLiteral("sessionId"), TestRelayServer::str(QStringLiteral("s1"))},
             {QStringLiteral("path"), TestRelayServer::str(path)},
             {QStringLiteral("offset"), TestRelayServer::integer(received)}});
    }

    QString path;
    bool ready = false;
    bool done = false;
    qint64 received = 0;
};

void BM_SequentialReadsByAPlainClient(benchmark::State& state) {
    Workspace workspace;
    SequentialReader reader;
    reader.path = workspace.path;
    vl::VantraloomClient client(workspace.server.profile(vl::ConnectionMode::direct), &reader);
    client.connect();
    spinUntil([&] { return reader.ready; });
    for (auto _ : state) {
        reader.received = 0;
        reader.done = false;
        reader.ask(&client);
        spinUntil([&] { return reader.done; });
    }
    state.SetBytesProcessed(state.iterations() * fileBytes);
}
BENCHMARK(BM_SequentialReadsByAPlainClient)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
