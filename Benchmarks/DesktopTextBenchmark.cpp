// How fast the desktop helper program types texts of Han characters, which no keyboard has, into real X
// programs that take no pings: every character goes on a place of a spare key the helper lends a
// symbol, and a place takes its next symbol only once the program has read the last one, so a text of
// more different characters than the spare keys carry goes in rounds, and its speed is how soon the
// helper learns that each round was read. A text's time runs from the request until both its reply is
// in and the program's file holds the whole text: 400 and 1000 characters into an idle xterm, 100 into
// an xterm whose shell prints without pause, 100 into an xterm connected over TCP (whose process the
// helper cannot see), 100 into an xterm with a scroll bar, 100 into a Tk text with a 1 ms timer; each
// as the mean (the time), median and longest text, and characters per second. The yardstick is the
// idle xterm typed 400 ASCII letters, which are on the keyboard and need no lent keys. Last, the
// reply time of single new characters typed 200 ms apart into an idle xterm.
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include "TitledWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The longest any one text may take before the run counts as failed.
constexpr int kTextTimeoutMs = 60000;

// Han the keys carry from an earlier text are typed without a round, so every text takes the next
// ones of the range; each benchmark starts over on a display of its own, where no key carries any.
constexpr char16_t kFirstHan = 0x4E00, kLastHan = 0x9FFF;
char16_t nextHan = kFirstHan;

QString freshHan(int count) {
    QString text;
    for (int i = 0; i < count; ++i) {
        if (nextHan > kLastHan) {
            nextHan = kFirstHan;
        }
        text += QChar(nextHan++);
    }
    return text;
}

QString asciiLetters(int count) {
    QString text;
    for (int i = 0; i < count; ++i) {
        text += QChar('a' + i % 26);
    }
    return text;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.hasExpired(timeoutMs)) {
            return false;
        }
        QThread::msleep(10);
    }
    return true;
}

// A private Xvfb for one benchmark, so no keys are left lent by another. One that listens on TCP as
// well admits only clients with its own cookie, as it is reachable from other machines.
class Screen {
public:
    explicit Screen(bool overTcp) {
        if (!folder.isValid()) {
            return;
        }
        QStringList arguments{"-displayfd", "1", "-screen", "0", "1280x800x24"};
        if (overTcp) {
            for (int i = 0; i < 16; ++i) {
                cookie.append(static_cast<char>(QRandomGenerator::system()->bounded(256)));
            }
            authority = folder.filePath("authority");
            // The server takes every cookie of its file whatever display it is written for; the
            // display's own number is known only once it has started.
            if (QFile empty(authority); !empty.open(QIODevice::WriteOnly) || !addCookie(":0")) {
                return;
            }
            arguments << "-listen"
                      << "tcp"
                      << "-auth" << authority;
        } else {
            arguments << "-nolisten"
                      << "tcp"
                      << "-auth"
                      << "/dev/null";
        }
        server.start("Xvfb", arguments);
        if (!server.waitForStarted(10000)) {
            return;
        }
        QByteArray number;
        while (!number.contains('\n') && server.waitForReadyRead(10000)) {
            number += server.readAllStandardOutput();
        }
        number = number.trimmed();
        if (number.isEmpty() || (overTcp && !addCookie(":" + QString::fromLatin1(number)))) {
            return;
        }
        if (overTcp) {
            XSetAuthorization(const_cast<char*>("MIT-MAGIC-COOKIE-1"), 18, cookie.data(),
                              static_cast<int>(cookie.size()));
        }
        x = XOpenDisplay((":" + number).constData());
        XSetAuthorization(nullptr, 0, nullptr, 0);
        if (x) {
            local = ":" + QString::fromLatin1(number);
            if (overTcp) {
                remote = "127.0.0.1:" + QString::fromLatin1(number);
            }
        }
    }
    ~Screen() {
        if (x) {
            XCloseDisplay(x);
        }
        // Ended by a signal it handles, it takes its socket and lock file with it.
        server.terminate();
        if (!server.waitForFinished(10000)) {
            server.kill();
            server.waitForFinished(10000);
        }
    }

    bool started() const { return x != nullptr; }
    Display* display() const { return x; }
    // The display's unix socket, ":N", and where it listens on TCP, "127.0.0.1:N".
    const QString& localName() const { return local; }
    const QString& tcpName() const { return remote; }
    QProcessEnvironment environment(const QString& display) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", display);
        if (!authority.isEmpty()) {
            environment.insert("XAUTHORITY", authority);
        }
        return environment;
    }

private:
    bool addCookie(const QString& display) {
        return QProcess::execute("xauth", {"-q", "-f", authority, "add", display, "MIT-MAGIC-COOKIE-1",
                                           QString::fromLatin1(cookie.toHex())}) == 0;
    }

    QTemporaryDir folder;
    QProcess server;
    QString authority;
    QByteArray cookie;
    Display* x = nullptr;
    QString local, remote;
};

// A real program with the keyboard focus that writes what it reads to a file: xterm running `cat`
// into it (its line discipline turning Return into a line feed), or a Tk text writing each key's
// character.
class Program {
public:
    enum Kind { xterm, tk };
    struct Options {
        Kind kind = xterm;
        // xterm: shell commands run before `cat` takes over, each ended by ";" or "&". Tk: script run
        // before the text takes the focus.
        QString before;
        bool overTcp = false;
        // xterm: arguments of its own (a scroll bar, say).
        QStringList arguments;
    };

    Program(const Screen& screen, const Options& options) {
        if (!folder.isValid()) {
            failure = "no temporary folder";
            return;
        }
        file = folder.filePath("read");
        const QString title = QStringLiteral("vl-text-benchmark-%1").arg(reinterpret_cast<quintptr>(this));
        QProcessEnvironment environment =
            screen.environment(options.overTcp ? screen.tcpName() : screen.localName());
        environment.insert("LANG", "C.UTF-8");
        environment.insert("LC_ALL", "C.UTF-8");
        process.setProcessEnvironment(environment);
        if (options.kind == xterm) {
            process.start(
                "xterm",
                QStringList{"-T", title, "-u8"} + options.arguments +
                    QStringList{"-e", "sh", "-c",
                                QStringLiteral("%1 stty -echo; exec cat > '%2'").arg(options.before, file)});
        } else {
            const QString script = folder.filePath("text.tcl");
            QFile source(script);
            if (!source.open(QIODevice::WriteOnly)) {
                failure = "cannot write the Tk script";
                return;
            }
            source.write(QStringLiteral("wm title . {%1}\n"
                                        "set out [open {%2} w]\n"
                                        "fconfigure $out -encoding utf-8\n"
                                        "text .t\n"
                                        "pack .t\n"
                                        "bind .t <Key> {+puts -nonewline $out %A; flush $out}\n"
                                        "%3\n"
                                        "focus -force .t\n")
                             .arg(title, file, options.before)
                             .toUtf8());
            source.close();
            process.start("wish", {script});
        }
        if (!process.waitForStarted(10000)) {
            failure = QStringLiteral("%1 did not start").arg(options.kind == xterm ? "xterm" : "wish");
            return;
        }
        Display* dpy = screen.display();
        const bool shown = waitFor(
            [&] {
                window = vldtest::findTitled(dpy, DefaultRootWindow(dpy), title.toUtf8(), 2);
                return window != None || process.state() == QProcess::NotRunning;
            },
            20000);
        // The file is there once the program reads: cat opens it as it starts, Tk at its script's start.
        if (!shown || window == None || !waitFor([&] { return QFile::exists(file); }, 20000)) {
            failure = "the program's window or file did not appear";
            window = None;
            return;
        }
        XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
        XSync(dpy, False);
        // Settled after its start, as a program is before a person types into it.
        QThread::msleep(500);
    }
    ~Program() {
        process.kill();
        process.waitForFinished(10000);
    }

    bool ready() const { return window != None; }
    QString failure;

    // Bytes written since the last `take`.
    qint64 written() const {
        struct stat info {};
        return ::stat(file.toLocal8Bit().constData(), &info) == 0 ? info.st_size - taken : 0;
    }
    // What it wrote since the last `take`, a Return (as Tk writes it) as a line feed.
    QString take() {
        QFile source(file);
        if (!source.open(QIODevice::ReadOnly) || !source.seek(taken)) {
            return {};
        }
        const QByteArray bytes = source.readAll();
        taken += bytes.size();
        return QString::fromUtf8(bytes).replace('\r', '\n');
    }

private:
    QTemporaryDir folder;
    QProcess process;
    QString file;
    Window window = None;
    qint64 taken = 0;
};

// The built helper program, driven over its standard input and output as a controller does.
class Helper {
public:
    explicit Helper(const Screen& screen) {
        process.setProcessEnvironment(screen.environment(screen.localName()));
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationDirPath() + "/vantraloom-desktop", QStringList{});
        process.waitForStarted(10000);
    }
    ~Helper() {
        process.closeWriteChannel();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    bool started() const { return process.state() == QProcess::Running; }
    QString send(const QString& text) {
        const QString id = QString::number(++requests);
        process.write(QJsonDocument(QJsonObject{{"id", id}, {"op", "text"}, {"text", text}})
                          .toJson(QJsonDocument::Compact) +
                      "\n");
        process.waitForBytesWritten(10000);
        return id;
    }
    // The reply with this id, waiting at most `timeoutMs` for it; other lines are passed over.
    std::optional<QJsonObject> reply(const QString& id, int timeoutMs) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            buffer += process.readAllStandardOutput();
            for (qsizetype end; (end = buffer.indexOf('\n')) >= 0;) {
                const QJsonObject line = QJsonDocument::fromJson(buffer.left(end)).object();
                buffer.remove(0, end + 1);
                if (line.value("id").toString() == id) {
                    return line;
                }
            }
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0 || process.state() != QProcess::Running) {
                return std::nullopt;
            }
            process.waitForReadyRead(static_cast<int>(left));
        }
    }

private:
    QProcess process;
    QByteArray buffer;
    int requests = 0;
};

// Why a reply does not say the text was typed; empty where it does.
QString failureOf(const QJsonObject& reply) {
    if (!reply.value("ok").toBool()) {
        return "the helper failed the text: " + reply.value("error").toString();
    }
    const QString state = reply.value("data").toObject().value("state").toString();
    return state == "delivered" ? QString() : "the helper answered the text with the state \"" + state + "\"";
}

// Where two texts first differ, told for a failed run.
QString difference(const QString& read, const QString& sent) {
    const QList<uint> got = read.toUcs4(), wanted = sent.toUcs4();
    qsizetype first = 0;
    while (first < got.size() && first < wanted.size() && got[first] == wanted[first]) {
        ++first;
    }
    return QStringLiteral("the program read %1 characters for the %2 typed, the first wrong or missing at %3")
        .arg(got.size())
        .arg(wanted.size())
        .arg(first);
}

struct Typed {
    double replySeconds = 0;
    double doneSeconds = 0; // the reply there and the whole text read
    QString error;
};

// Types `text`, timing its reply and the program's writing the last of it, and checks that the
// program wrote exactly `written` (the text, unless it ends what was typed before).
Typed typeInto(Helper& helper, Program& program, const QString& text, const QString& written = {}) {
    Typed typed;
    const QString wanted = written.isEmpty() ? text : written;
    const qint64 expected = wanted.toUtf8().size();
    QElapsedTimer clock;
    clock.start();
    const QString id = helper.send(text);
    std::optional<double> replied, read;
    while (!replied || !read) {
        if (clock.hasExpired(kTextTimeoutMs)) {
            typed.error = replied ? "the program had not read the whole text a minute after the reply"
                                  : "no reply to the text within a minute";
            return typed;
        }
        if (!replied) {
            // The file is looked at between short waits for the reply; once read, the reply is all
            // that is left to wait for.
            const std::optional<QJsonObject> reply = helper.reply(id, read ? kTextTimeoutMs : 1);
            if (reply) {
                replied = double(clock.nsecsElapsed()) / 1e9;
                if (typed.error = failureOf(*reply); !typed.error.isEmpty()) {
                    return typed;
                }
            }
        } else {
            QThread::usleep(200);
        }
        if (!read && program.written() >= expected) {
            read = double(clock.nsecsElapsed()) / 1e9;
        }
    }
    typed.replySeconds = *replied;
    typed.doneSeconds = std::max(*replied, *read);
    if (const QString got = program.take(); got != wanted) {
        typed.error = difference(got, wanted);
    }
    return typed;
}

struct Setup {
    Program::Options program;
    int characters = 0;
    bool ascii = false; // letters the keyboard has, rather than Han
};

// A display of its own, the program typed into, and a helper, for one benchmark.
struct Stage {
    explicit Stage(const Program::Options& options) : screen(options.overTcp) {
        nextHan = kFirstHan;
        if (!screen.started()) {
            failure = "Xvfb did not start";
            return;
        }
        program.emplace(screen, options);
        if (!program->ready()) {
            failure = program->failure;
            return;
        }
        helper.emplace(screen);
        if (!helper->started()) {
            failure = "the helper program did not start (build vantraloom-desktop)";
        }
    }
    // Skips the benchmark where something did not start.
    bool ready(benchmark::State& state) const {
        if (!failure.isEmpty()) {
            state.SkipWithError(failure.toStdString().c_str());
        }
        return failure.isEmpty();
    }

    Screen screen;
    std::optional<Program> program;
    std::optional<Helper> helper;
    QString failure;
};

void TextIntoProgram(benchmark::State& state, const Setup& setup) {
    Stage stage(setup.program);
    if (!stage.ready(state)) {
        return;
    }
    Program& program = *stage.program;
    Helper& helper = *stage.helper;
    std::vector<double> times;
    double replies = 0;
    for (auto _ : state) {
        const QString text =
            (setup.ascii ? asciiLetters(setup.characters) : freshHan(setup.characters)) + "\n";
        const Typed typed = typeInto(helper, program, text);
        if (!typed.error.isEmpty()) {
            state.SkipWithError(typed.error.toStdString().c_str());
            break;
        }
        state.SetIterationTime(typed.doneSeconds);
        times.push_back(typed.doneSeconds);
        replies += typed.replySeconds;
        // Each text starts with the program idle, as a person's next text does.
        QThread::msleep(100);
    }
    if (times.empty()) {
        return;
    }
    // A text now and then waits much longer than the others: the mean alone would hide which.
    const double total = std::accumulate(times.begin(), times.end(), 0.0);
    std::sort(times.begin(), times.end());
    state.counters["chars_per_s"] = double(setup.characters + 1) * double(times.size()) / total;
    state.counters["reply_ms"] = replies / double(times.size()) * 1000;
    state.counters["median_ms"] = times[times.size() / 2] * 1000;
    state.counters["max_ms"] = times.back() * 1000;
}

constexpr int kLatencyTexts = 30;

// Series of one new Han character at a time, each sent 200 ms after the one before (or right after its
// reply, where that came later), as a person types: how long until each is typed. An iteration's time
// is its series' median, the counters are over every series. A Return after a series (not timed) lets
// `cat` write the characters out to be checked.
void OneCharacterLatency(benchmark::State& state) {
    Stage stage({});
    if (!stage.ready(state)) {
        return;
    }
    Program& program = *stage.program;
    Helper& helper = *stage.helper;
    std::vector<double> all;
    for (auto _ : state) {
        std::vector<double> times;
        QString sent;
        QElapsedTimer pace;
        for (int i = 0; i < kLatencyTexts; ++i) {
            QThread::msleep(
                static_cast<unsigned long>(i > 0 ? std::max<qint64>(0, 200 - pace.elapsed()) : 200));
            pace.start();
            const QString character = freshHan(1);
            sent += character;
            QElapsedTimer clock;
            clock.start();
            const std::optional<QJsonObject> reply = helper.reply(helper.send(character), kTextTimeoutMs);
            const double seconds = double(clock.nsecsElapsed()) / 1e9;
            const QString failure = reply ? failureOf(*reply) : "no reply to a character within a minute";
            if (!failure.isEmpty()) {
                state.SkipWithError(failure.toStdString().c_str());
                return;
            }
            times.push_back(seconds);
        }
        const Typed end = typeInto(helper, program, "\n", sent + "\n");
        if (!end.error.isEmpty()) {
            state.SkipWithError(end.error.toStdString().c_str());
            return;
        }
        std::sort(times.begin(), times.end());
        state.SetIterationTime(times[times.size() / 2]);
        all.insert(all.end(), times.begin(), times.end());
    }
    std::sort(all.begin(), all.end());
    state.counters["median_ms"] = all.empty() ? 0 : all[all.size() / 2] * 1000;
    state.counters["max_ms"] = all.empty() ? 0 : all.back() * 1000;
}

// Each program with the texts typed into it: its name in the results, and how many texts.
const struct {
    const char* name;
    Setup setup;
    int texts;
} kRuns[] = {
    {"idle_xterm_400_han", {{Program::xterm, "", false}, 400}, 40},
    {"idle_xterm_400_ascii", {{Program::xterm, "", false}, 400, true}, 40},
    {"idle_xterm_1000_han", {{Program::xterm, "", false}, 1000}, 10},
    {"scrollbar_xterm_100_han", {{Program::xterm, "", false, {"-sb", "-rightbar"}}, 100}, 20},
    {"printing_xterm_100_han", {{Program::xterm, "yes some-build-log-line &", false}, 100}, 40},
    {"tcp_xterm_100_han", {{Program::xterm, "", true}, 100}, 40},
    {"tk_timer_100_han", {{Program::tk, "proc tick {} {after 1 tick}; tick", false}, 100}, 20},
};

BENCHMARK(OneCharacterLatency)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    for (const auto& run : kRuns) {
        benchmark::RegisterBenchmark((std::string("TextIntoProgram/") + run.name).c_str(),
                                     [&run](benchmark::State& state) { TextIntoProgram(state, run.setup); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(run.texts);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
