// A session list of 1,000 sessions from the bytes of its frame to the model's published,
// prioritized agent list, beside the decode of the same bytes alone: the model should add at most
// as much again as the decode.
//
// Then the refresh tick as the windows meet it: the same list arriving again, and a list in which
// one agent changed, with the main window's list and the navigator's sidebar shown, beside the
// same tick with no window at all. What the windows add is the difference of the two.
#include "Shared/codec/FrameCodec.h"
#include "app/ControlCenterModel.h"
#include "navigator/ControlCenterView.h"
#include "navigator/SessionNavigatorWindow.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QTemporaryDir>

#include <memory>

#include <benchmark/benchmark.h>

using vl::FrameCodec;
using V = vl::MessagePackValue;

namespace {

// `changed` gives one session (number 500) another preview.
QByteArray sessionListFrame(bool changed = false) {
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
            {"preview",
             V::fromString(changed && i == 500 ? "Running the integration suite (43 of 118), then commit."
                                               : "Running the integration suite (42 of 118), then commit.")},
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

// A model with one relay profile, no local agents and no timer of its own: only what a benchmark
// drives runs. No hub probe child either.
vl::ControlCenterModel::Options benchOptions(const QTemporaryDir& folder, vl::UserDefaults& defaults,
                                             const vl::ConnectionSettings& profile) {
    vl::ControlCenterModel::Options options;
    options.contextPath = folder.filePath("context.json");
    options.startServices = true;
    options.profiles = QList<vl::ConnectionSettings>{profile};
    options.defaults = &defaults;
    options.refreshInterval = std::chrono::hours(1);
    options.loadLocalAgents = [] { return QList<vl::AgentRecord>(); };
    options.environment = QMap<QString, QString>();
    options.probeHub = [] { return vl::ControlCenterModel::ProbeResult{}; };
    return options;
}

void SessionListFrameToPublishedAgents(benchmark::State& state) {
    const QByteArray frame = sessionListFrame();
    QTemporaryDir folder;
    vl::UserDefaults defaults(folder.filePath("defaults.ini"));
    defaults.setValue("agentNotificationsEnabled", false);
    const vl::ConnectionSettings profile(QUuid::createUuid(), "ws://127.0.0.1:9", "host", "s", "", "Bench",
                                         vl::ConnectionMode::direct);
    vl::ControlCenterModel model(benchOptions(folder, defaults, profile));
    model.selectProfile(profile.profileID);
    for (auto _ : state) {
        vl::IncomingFrame decoded = FrameCodec::decode(frame);
        model.client(model.remote(), vl::ControlMessage{decoded.control()->fields});
        benchmark::DoNotOptimize(model.agents().constData());
    }
    model.disconnectTerminals();
}
BENCHMARK(SessionListFrameToPublishedAgents)->Unit(benchmark::kMicrosecond);

// A model on a clock that moves 3 seconds at every reading, so each arrival is seen at a new
// time, with or without the main window's view and the navigator window over it.
struct RefreshFixture {
    QTemporaryDir folder;
    vl::UserDefaults defaults{folder.filePath("defaults.ini")};
    vl::ConnectionSettings profile{QUuid::createUuid(),       "ws://127.0.0.1:9", "host", "s", "", "Bench",
                                   vl::ConnectionMode::direct};
    qint64 now = 1765550000000;
    std::unique_ptr<vl::ControlCenterModel> model;
    std::unique_ptr<vl::ControlCenterView> view;
    std::unique_ptr<vl::SessionNavigatorWindow> navigator;

    explicit RefreshFixture(bool windows) {
        defaults.setValue("agentNotificationsEnabled", false);
        vl::ControlCenterModel::Options options = benchOptions(folder, defaults, profile);
        options.clock = [this] {
            now += 3000;
            return QDateTime::fromMSecsSinceEpoch(now, Qt::UTC);
        };
        model = std::make_unique<vl::ControlCenterModel>(std::move(options));
        model->selectProfile(profile.profileID);
        if (windows) {
            view = std::make_unique<vl::ControlCenterView>(model.get());
            view->show();
            navigator = std::make_unique<vl::SessionNavigatorWindow>(*model, defaults);
            navigator->resize(1180, 720);
            navigator->show();
        }
        deliver(sessionListFrame());
    }
    ~RefreshFixture() {
        navigator.reset();
        view.reset();
        model->disconnectTerminals();
    }

    // One arrival and everything it leaves for the event loop (layout, painting).
    void deliver(const QByteArray& frame) {
        vl::IncomingFrame decoded = FrameCodec::decode(frame);
        model->client(model->remote(), vl::ControlMessage{decoded.control()->fields});
        QApplication::processEvents();
    }
};

void RefreshTick(benchmark::State& state, bool windows, bool oneChanged) {
    RefreshFixture fixture(windows);
    const QByteArray frames[] = {sessionListFrame(), sessionListFrame(true)};
    int next = oneChanged ? 1 : 0;
    for (auto _ : state) {
        fixture.deliver(frames[next]);
        if (oneChanged)
            next = 1 - next;
    }
}
BENCHMARK_CAPTURE(RefreshTick, unchanged_model_only, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RefreshTick, unchanged_with_windows, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RefreshTick, one_changed_model_only, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RefreshTick, one_changed_with_windows, true, true)->Unit(benchmark::kMillisecond);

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
