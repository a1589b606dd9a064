// A session list of 1,000 sessions from the bytes of its frame to the model's published,
// prioritized agent list, beside the decode of the same bytes alone: the model should add at most
// as much again as the decode.
#include "Shared/codec/FrameCodec.h"
#include "app/ControlCenterModel.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using vl::FrameCodec;
using V = vl::MessagePackValue;

namespace {

QByteArray sessionListFrame() {
    V::Array sessions;
    const char* statuses[] = {"working", "waiting", "done", "ready", "approval", "running"};
    for (int i = 0; i < 1000; ++i) {
        V::Map session{
            {"sessionId", V::fromString(QStringLiteral("5F1C2B7A-9E4D-4C1B-8A2F-%1").arg(100000000000 + i))},
            {"command", V::fromString("codex --model gpt-5 --full-auto")},
            {"cols", V::fromUInt(120)},
            {"rows", V::fromUInt(40)},
            {"createdAt", V::fromUInt(1765550000000ULL + quint64(i) * 61000)},
            {"source", V::fromString(i % 3 == 0 ? "herdr" : "pty")},
            {"name", V::fromString(QStringLiteral("agent-%1").arg(i % 97))},
            {"workspace", V::fromString(QStringLiteral("/home/dev/projects/service-%1").arg(i % 7))},
            {"status", V::fromString(statuses[i % 6])},
            {"preview", V::fromString("Running the integration suite (42 of 118), then commit.")},
        };
        if (i % 4 == 1)
            session.insert("completedAt", V::fromDouble(1765553600000.0 + (i % 13)));
        sessions.append(V::fromMap(session));
    }
    return FrameCodec::control(
        {{"t", V::fromString("session_list_result")}, {"sessions", V::fromArray(sessions)}});
}

void DecodeSessionListFrame(benchmark::State& state) {
    const QByteArray frame = sessionListFrame();
    for (auto _ : state) {
        vl::IncomingFrame decoded = FrameCodec::decode(frame);
        benchmark::DoNotOptimize(decoded.control());
    }
}
BENCHMARK(DecodeSessionListFrame)->Unit(benchmark::kMicrosecond);

void SessionListFrameToPublishedAgents(benchmark::State& state) {
    const QByteArray frame = sessionListFrame();
    QTemporaryDir folder;
    vl::UserDefaults defaults(folder.filePath("defaults.ini"));
    defaults.setValue("agentNotificationsEnabled", false);
    const vl::ConnectionSettings profile(QUuid::createUuid(), "ws://127.0.0.1:9", "host", "s", "", "Bench",
                                         vl::ConnectionMode::direct);
    vl::ControlCenterModel::Options options;
    options.contextPath = folder.filePath("context.json");
    options.startServices = true;
    options.profiles = QList<vl::ConnectionSettings>{profile};
    options.defaults = &defaults;
    options.refreshInterval = std::chrono::hours(1);
    options.loadLocalAgents = [] { return QList<vl::AgentRecord>(); };
    options.environment = QMap<QString, QString>();
    // No hub probe child: only the list is measured.
    options.probeHub = [] { return vl::ControlCenterModel::ProbeResult{}; };
    vl::ControlCenterModel model(std::move(options));
    model.selectProfile(profile.profileID);
    for (auto _ : state) {
        vl::IncomingFrame decoded = FrameCodec::decode(frame);
        model.client(model.remote(), vl::ControlMessage{decoded.control()->fields});
        benchmark::DoNotOptimize(model.agents().constData());
    }
    model.disconnectTerminals();
}
BENCHMARK(SessionListFrameToPublishedAgents)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
