// Frames per second of the desktop helper's frame work on a changing 1080p screen: grab (MIT-SHM)
// with the cursor drawn in, area-averaging scale, JPEG at quality 70. Beside it, ffmpeg's x11grab
// encoding MJPEG at the same size from the same Xvfb display, as the yardstick.
#include "JpegEncoder.h"
#include "ScreenGrabber.h"
#include "XConnection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// One Xvfb for the whole run.
QProcess server;

const QString& display() {
    static const QString name = [] {
        server.start("Xvfb", {"-displayfd", "1", "-screen", "0", QString("%1x%2x24").arg(kWidth).arg(kHeight),
                              "-nolisten", "tcp", "-auth", "/dev/null"});
        server.waitForStarted(10000);
        QByteArray number;
        while (!number.contains('\n') && server.waitForReadyRead(10000)) {
            number += server.readAllStandardOutput();
        }
        return ":" + QString::fromLatin1(number.trimmed());
    }();
    return name;
}

// Paints a different band of colour on every call, so no two grabs are alike.
struct Painter {
    std::unique_ptr<vld::XConnection> x = vld::XConnection::open(display().toLatin1().constData());
    unsigned long window = 0;
    GC gc = nullptr;
    int step = 0;

    Painter() {
        Display* dpy = x->display();
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0x336699;
        window = XCreateWindow(dpy, x->root(), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(dpy, window);
        gc = XCreateGC(dpy, window, 0, nullptr);
        XSync(dpy, False);
    }
    void change() {
        Display* dpy = x->display();
        ++step;
        XSetForeground(dpy, gc, static_cast<unsigned long>(step * 2654435761u) & 0xffffff);
        XFillRectangle(dpy, window, gc, (step * 97) % (kWidth - 400), (step * 53) % (kHeight - 300), 400,
                       300);
        XSync(dpy, False);
    }
};

void HelperFrame(benchmark::State& state) {
    const int targetWidth = static_cast<int>(state.range(0));
    const int targetHeight = kHeight * targetWidth / kWidth;
    Painter painter;
    std::unique_ptr<vld::XConnection> x = vld::XConnection::open(display().toLatin1().constData());
    vld::ScreenGrabber grabber(*x);
    std::vector<std::uint8_t> pixels;
    qint64 bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        painter.change();
        state.ResumeTiming();
        if (!grabber.grab(QRect(0, 0, kWidth, kHeight), pixels)) {
            state.SkipWithError("grab failed");
            break;
        }
        bytes += vld::frameJpeg(pixels, kWidth, kHeight, targetWidth, targetHeight).size();
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["jpegKiB"] = double(bytes) / 1024 / std::max<double>(1, state.iterations());
}
BENCHMARK(HelperFrame)->Arg(1920)->Arg(1280)->Unit(benchmark::kMillisecond)->UseRealTime();

// ffmpeg grabbing and encoding as fast as it can; its own frame count over the wall time.
void FfmpegMjpeg(benchmark::State& state) {
    const int frames = 120;
    for (auto _ : state) {
        QProcess ffmpeg;
        QElapsedTimer timer;
        timer.start();
        ffmpeg.start("ffmpeg", {"-loglevel", "error", "-f", "x11grab", "-framerate", "1000", "-video_size",
                                QString("%1x%2").arg(kWidth).arg(kHeight), "-i", display(), "-frames:v",
                                QString::number(frames), "-c:v", "mjpeg", "-q:v", "5", "-f", "null", "-"});
        if (!ffmpeg.waitForStarted(10000) || !ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0) {
            state.SkipWithError("ffmpeg did not run (install ffmpeg for this yardstick)");
            break;
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9 / frames);
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(FfmpegMjpeg)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server.kill();
    server.waitForFinished(5000);
    return 0;
}
