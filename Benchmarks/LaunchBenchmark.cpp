// From starting the application to its main window on screen, beside the least Qt Widgets program
// with a main window started the same way. Each run starts a fresh process with an empty home
// folder and waits for the X server to map a top-level window titled "VantraLoom" (the first paint
// follows in the same pass of the event loop). Needs an X display: scripts/bench.sh runs it under
// Xvfb.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace {

// Whether `window` or a child of it (the window manager may reparent) is titled "VantraLoom".
bool titled(Display* display, Window window) {
    char* name = nullptr;
    bool match = false;
    if (XFetchName(display, window, &name) && name) {
        match = QByteArray(name) == "VantraLoom";
        XFree(name);
    }
    if (match) {
        return true;
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !match; ++i) {
            match = titled(display, children[i]);
        }
        if (children) {
            XFree(children);
        }
    }
    return match;
}

// Starts `program` and returns the milliseconds until its main window is mapped, or -1.
double launch(const QString& program) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return -1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        environment.remove(QString::fromLatin1(name));
    }
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProgram(program);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start();
    double elapsed = -1;
    while (elapsed < 0 && timer.elapsed() < 60000 && process.state() != QProcess::NotRunning) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && titled(display, event.xmap.window)) {
                elapsed = double(timer.nsecsElapsed()) / 1e6;
            }
        }
        if (elapsed < 0) {
            process.waitForFinished(1);
        }
    }
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(10000);
    }
    XCloseDisplay(display);
    return elapsed;
}

void measure(benchmark::State& state, const QString& program) {
    double total = 0;
    for (auto _ : state) {
        const double ms = launch(program);
        if (ms < 0) {
            state.SkipWithError("no main window appeared");
            break;
        }
        total += ms;
        state.SetIterationTime(ms / 1000);
    }
    state.counters["launch_ms"] = total / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_LaunchApplication(benchmark::State& state) {
    measure(state, QCoreApplication::applicationDirPath() + QStringLiteral("/VantraLoomControlCenter"));
}
BENCHMARK(BM_LaunchApplication)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_LaunchBareQtWindow(benchmark::State& state) {
    measure(state, QCoreApplication::applicationDirPath() + QStringLiteral("/bare-window"));
}
BENCHMARK(BM_LaunchBareQtWindow)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
