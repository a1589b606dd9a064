// Throughput of terminal output: the engine alone (parser, state, screen, scroll-back and damage,
// nothing drawn) and the whole view painting what it shows, all on the same mixed output: plain and coloured
// text (16, 256 and true colours, bold, underline), lines redrawn in place like progress bars, cursor jumps,
// wide characters, and steady scrolling.
#include "InterleavedRuns.h"
#include "platform/terminal/TerminalEngine.h"
#include "platform/terminal/TerminalView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWindow>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr qsizetype kChunk = 4096;
constexpr int kRows = 40;
constexpr int kCols = 120;

// `size` bytes of what terminals show all day: log lines, `ls --color` listings, compiler output,
// prose, text in 16, 256 and true colours (bold, underline), progress bars redrawn in place, a
// status line drawn with the cursor saved and restored, and CJK and accented text.
QByteArray generateMixedOutput(qsizetype size) {
    std::mt19937 random(42);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    auto word = [&] {
        QByteArray w;
        const int length = 2 + pick(9);
        for (int i = 0; i < length; ++i) {
            w += char('a' + pick(26));
        }
        return w;
    };
    auto number = [](int value, int width) { return QByteArray::number(value).rightJustified(width, '0'); };
    QByteArray out;
    out.reserve(size + 4096);
    while (out.size() < size) {
        const int kind = pick(14);
        QByteArray line;
        if (kind < 3) {
            while (line.size() < 20 + pick(90)) {
                line += word() + ' ';
            }
        } else if (kind < 6) {
            for (int i = 0; i < 6 + pick(8); ++i) {
                switch (pick(5)) {
                case 0:
                    line += "\x1b[3" + QByteArray::number(1 + pick(7)) + "m";
                    break;
                case 1:
                    line += "\x1b[38;5;" + QByteArray::number(pick(256)) + "m";
                    break;
                case 2:
                    line += "\x1b[38;2;" + QByteArray::number(pick(256)) + ";" +
                            QByteArray::number(pick(256)) + ";" + QByteArray::number(pick(256)) + "m";
                    break;
                case 3:
                    line += "\x1b[1;4;4" + QByteArray::number(pick(8)) + "m";
                    break;
                default:
                    line += "\x1b[0m";
                    break;
                }
                line += word() + ' ' + word();
            }
            line += "\x1b[0m";
        } else if (kind < 8) {
            // A log line: time stamp, coloured level, component, message.
            static const char* const levels[] = {"\x1b[32mINFO\x1b[0m ", "\x1b[33mWARN\x1b[0m ",
                                                 "\x1b[31mERROR\x1b[0m", "\x1b[2mDEBUG\x1b[0m"};
            line += "2026-12-13T" + number(pick(24), 2) + ":" + number(pick(60), 2) + ":" +
                    number(pick(60), 2) + "." + number(pick(1000), 3) + "Z " + levels[pick(4)] + " [" +
                    word() + "::" + word() + "] ";
            while (line.size() < 60 + pick(60)) {
                line += word() + ' ';
            }
        } else if (kind < 10) {
            // A row of `ls --color`: directories, executables, links and plain files.
            static const char* const colours[] = {"\x1b[01;34m", "\x1b[01;32m", "\x1b[01;36m", "\x1b[0m",
                                                  "\x1b[01;31m"};
            for (int i = 0; i < 4 + pick(4); ++i) {
                const QByteArray name = word() + (pick(2) ? "." + word().left(3) : QByteArray());
                line += QByteArray(colours[pick(5)]) + name + "\x1b[0m" +
                        QByteArray(std::max<int>(2, 18 - int(name.size())), ' ');
            }
        } else if (kind < 11) {
            // Compiler output: a located diagnostic, the source line and its caret.
            const QByteArray file = "src/" + word() + "/" + word() + ".cpp";
            line += "\x1b[1m" + file + ":" + QByteArray::number(1 + pick(900)) + ":" +
                    QByteArray::number(1 + pick(80)) +
                    ":\x1b[0m \x1b[1;35mwarning:\x1b[0m unused variable '\x1b[1m" + word() +
                    "\x1b[0m' [\x1b[1;35m-Wunused-variable\x1b[0m]\r\n    " + QByteArray::number(pick(900)) +
                    " |     int " + word() + " = " + QByteArray::number(pick(100)) +
                    ";\r\n      |         \x1b[1;32m^\x1b[0m";
        } else if (kind < 12) {
            // A progress bar redrawn in place.
            for (int percent = 0; percent <= 100; percent += 10) {
                line += "\r\x1b[K\x1b[32m[" + QByteArray(percent / 5, '#') +
                        QByteArray(20 - percent / 5, ' ') + "]\x1b[0m " + QByteArray::number(percent) + "%";
            }
        } else if (kind < 13) {
            // A status line at the top, the cursor saved and restored around it (ESC 7 / ESC 8).
            line += "\x1b"
                    "7\x1b[1;1H\x1b[7m status " +
                    word() +
                    " \x1b[0m\x1b[K\x1b"
                    "8" +
                    word();
        } else {
            line += QStringLiteral("中文输出 résumé ñandú 日本語テキスト ").toUtf8() + word();
        }
        out += line + "\r\n";
    }
    return out;
}

// What the in-process cases feed: 8 MiB of the mix.
const QByteArray& mixedOutput() {
    static const QByteArray bytes = generateMixedOutput(8 * 1024 * 1024);
    return bytes;
}

void BM_TerminalEngine(benchmark::State& state) {
    const QByteArray& bytes = mixedOutput();
    for (auto _ : state) {
        vl::TerminalEngine engine(kRows, kCols, 10000);
        for (qsizetype at = 0; at < bytes.size(); at += kChunk) {
            engine.feed(bytes.constData() + at, size_t(std::min(kChunk, bytes.size() - at)));
            engine.takeDamage();
        }
        benchmark::DoNotOptimize(engine.scrollbackCount());
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_TerminalEngine)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Turns the event loop until the condition holds or five seconds have passed.
template <typename Condition> bool waitUntil(Condition condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return condition();
}

void showAndWait(QWidget* widget) {
    widget->show();
    waitUntil([&] { return widget->windowHandle() && widget->windowHandle()->isExposed(); });
}

vl::TerminalView* makeView() {
    auto* view = new vl::TerminalView;
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(14);
    view->setTerminalFont(font);
    view->resize(view->cellSize().width() * kCols + 40, view->cellSize().height() * kRows + 8);
    return view;
}

// The view as it runs: shown (on the offscreen platform it paints into an image), output arriving
// in chunks with the event loop turning between them, repaints coalesced by the view.
void BM_TerminalViewPainting(benchmark::State& state) {
    const QByteArray& bytes = mixedOutput();
    int frames = 0;
    for (auto _ : state) {
        std::unique_ptr<vl::TerminalView> view(makeView());
        showAndWait(view.get());
        const int before = view->paintCount();
        for (qsizetype at = 0; at < bytes.size(); at += kChunk) {
            view->feed(bytes.mid(at, kChunk));
            QCoreApplication::processEvents();
        }
        waitUntil([&] { return view->paintCount() > before; });
        frames += view->paintCount() - before;
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
    state.counters["frames"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TerminalViewPainting)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The view not shown, and instead rendered whole into an image at a display's 60 frames a
// second: every visible cell is painted in every frame, whatever changed.
void BM_TerminalViewRenderedToImage(benchmark::State& state) {
    const QByteArray& bytes = mixedOutput();
    int frames = 0;
    for (auto _ : state) {
        std::unique_ptr<vl::TerminalView> view(makeView());
        QImage image(view->size(), QImage::Format_RGB32);
        QElapsedTimer sinceFrame;
        sinceFrame.start();
        for (qsizetype at = 0; at < bytes.size(); at += kChunk) {
            view->feed(bytes.mid(at, kChunk));
            QCoreApplication::processEvents();
            if (sinceFrame.elapsed() >= 16) {
                view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
                ++frames;
                sinceFrame.restart();
            }
        }
        view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        ++frames;
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
    state.counters["frames"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TerminalViewRenderedToImage)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The cost of one full frame: every cell of a screen of coloured text painted.
void BM_FullFrame(benchmark::State& state) {
    std::unique_ptr<vl::TerminalView> view(makeView());
    view->feed(mixedOutput().left(256 * 1024));
    QImage image(view->size(), QImage::Format_RGB32);
    for (auto _ : state) {
        view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_FullFrame)->Unit(benchmark::kMicrosecond);

// Real terminals on the same output, on the same display as the view above (scripts/bench.sh
// runs this program under Xvfb): each one shows `cat` of a 50 MB file of the mix at 120x40 in the
// view's font (DejaVu Sans Mono, 14 pixels), and the time it takes to start and close with nothing
// to show is taken off. Each case runs three times, the runs of all cases shuffled together, so
// that a machine whose load changes treats them alike; compare the medians.
constexpr qsizetype kCatBytes = 50 * 1000 * 1000;

const QString& outputFile() {
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString file = dir.filePath(QStringLiteral("mixed-output.txt"));
        QFile out(file);
        if (out.open(QIODevice::WriteOnly)) {
            out.write(generateMixedOutput(kCatBytes));
        }
        return file;
    }();
    return path;
}

qint64 outputFileSize() {
    return QFileInfo(outputFile()).size();
}

double secondsToRun(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    process.waitForFinished(-1);
    return double(timer.nsecsElapsed()) / 1e9;
}

void BM_RealTerminal(benchmark::State& state, const char* programName, QStringList arguments) {
    const QString program = QStandardPaths::findExecutable(QString::fromLatin1(programName));
    if (qEnvironmentVariableIsEmpty("DISPLAY") || program.isEmpty()) {
        state.SkipWithError("needs an X display (run under Xvfb) and the terminal installed");
        return;
    }
    const qint64 bytes = outputFileSize();
    double idle = 1e9;
    for (int i = 0; i < 3; ++i) {
        idle = std::min(idle, secondsToRun(program, arguments + QStringList{"-e", "true"}));
    }
    const QStringList show = arguments + QStringList{"-e", "cat", outputFile()};
    for (auto _ : state) {
        state.SetIterationTime(std::max(1e-6, secondsToRun(program, show) - idle));
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["startup_ms"] = idle * 1000;
}
// The view as the real terminals run: `cat` of the file on the view's own pseudo-terminal, until
// the child's exit is reported (after all its output) and the last frame is painted.
void BM_TerminalViewCat(benchmark::State& state) {
    const qint64 bytes = outputFileSize();
    for (auto _ : state) {
        std::unique_ptr<vl::TerminalView> view(makeView());
        showAndWait(view.get());
        QEventLoop loop;
        QObject::connect(view.get(), &vl::TerminalView::processTerminated, &loop, &QEventLoop::quit);
        QElapsedTimer timer;
        timer.start();
        if (!view->startProcess(QStringLiteral("/bin/cat"), {outputFile()},
                                QProcessEnvironment::systemEnvironment(), QDir::tempPath())) {
            state.SkipWithError("cat did not start");
            return;
        }
        loop.exec();
        const int painted = view->paintCount();
        waitUntil([&] { return view->paintCount() > painted; });
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_TerminalViewCat)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_RealTerminal, xterm, "xterm",
                  QStringList{"-geometry", "120x40", "-fa", "DejaVu Sans Mono", "-fs", "10.5"})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RealTerminal, st, "stterm",
                  QStringList{"-g", "120x40", "-f", "DejaVu Sans Mono:pixelsize=14"})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RealTerminal, urxvt, "urxvt",
                  QStringList{"-geometry", "120x40", "-fn", "xft:DejaVu Sans Mono:pixelsize=14"})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    return runInterleaved(argc, argv);
}
