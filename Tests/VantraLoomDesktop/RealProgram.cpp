#include "RealProgram.h"

#include "LocalClient.h"
#include "TitledWindow.h"
#include "XConnection.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <functional>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vldtest {
namespace {

// Whether every thread of the process sleeps, as a program waiting for input does.
bool allThreadsAsleep(pid_t pid) {
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    const QStringList threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return !threads.isEmpty() && std::all_of(threads.begin(), threads.end(), [&](const QString& thread) {
        QFile stat(tasks + '/' + thread + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) {
            return true; // ended meanwhile
        }
        const QByteArray line = stat.readAll();
        return line.mid(line.lastIndexOf(')') + 2).startsWith("S");
    });
}

// Waits until `now` has held for five looks in a row.
bool staysSo(const std::function<bool()>& now, int timeoutMs) {
    int held = 0;
    return QTest::qWaitFor([&] { return (held = now() ? held + 1 : 0) >= 5; }, timeoutMs);
}

} // namespace

Tabbed::Tabbed(const QString& display) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    process.setProcessEnvironment(environment);
    // It tells the window it made on its standard output.
    process.start("tabbed", {"-d"});
    if (process.waitForStarted(10000) && QTest::qWaitFor([&] { return process.canReadLine(); }, 30000)) {
        window = process.readLine().trimmed().toULong(nullptr, 0);
    }
}

Tabbed::~Tabbed() {
    end();
}

void Tabbed::end() {
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
    }
}

bool waitUntilAsleep(qint64 pid, int timeoutMs) {
    return staysSo([pid] { return allThreadsAsleep(static_cast<pid_t>(pid)); }, timeoutMs);
}

const char* RealProgram::name(Kind kind) {
    return kind == xterm ? "xterm" : kind == st ? "st" : kind == xedit ? "xedit" : "Tk";
}

RealProgram::RealProgram(Kind kind, const QString& display, const Options& options)
    : display(display), latin1(kind == xedit) {
    if (!folder.isValid()) {
        return;
    }
    // Connected before the program starts, and for as long as it runs: a program started in place
    // of a closed one takes the closed one's place with the server, as when nothing else connects.
    x = vld::XConnection::open(display.toLatin1().constData());
    if (!x) {
        return;
    }
    file = folder.filePath("read");
    const QString title = QStringLiteral("vl-%1-%2").arg(name(kind)).arg(reinterpret_cast<quintptr>(this));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", options.connectTo.isEmpty() ? display : options.connectTo);
    environment.insert("LANG", "C.UTF-8");
    environment.insert("LC_ALL", "C.UTF-8");
    for (const QString& variable : options.environment) {
        const qsizetype equals = variable.indexOf('=');
        environment.insert(variable.left(equals), equals < 0 ? QString() : variable.mid(equals + 1));
    }
    process.setProcessEnvironment(environment);
    // The terminal's line discipline turns its Return into a line feed for `cat`.
    const QString cat = QStringLiteral("%1 stty -echo; exec cat > '%2'").arg(options.before, file);
    if (kind == xterm) {
        QStringList arguments{"-T", title, "-u8"};
        if (options.into) {
            arguments << "-into" << QString::number(*options.into);
        }
        process.start("xterm", arguments + options.arguments + QStringList{"-e", "sh", "-c", cat});
    } else if (kind == st) {
        QStringList arguments{"-t", title};
        if (options.into) {
            arguments << "-w" << QString::number(*options.into);
        }
        process.start("st", arguments + options.arguments + QStringList{"-e", "sh", "-c", cat});
    } else if (kind == xedit) {
        // It opens the file it edits, empty.
        QFile empty(file);
        if (!empty.open(QIODevice::WriteOnly)) {
            return;
        }
        empty.close();
        process.start("xedit", {"-title", title, file});
    } else {
        const QString frameFile = folder.filePath("frame");
        const QString frame =
            options.frame
                ? QStringLiteral("frame .f -width 600 -height 400 -background black; pack .f -before .t; "
                                 ".t configure -width 20 -height 2; update; "
                                 "set id [open {%1} w]; puts $id [winfo id .f]; close $id")
                      .arg(frameFile)
                : QString();
        const QString script = folder.filePath("text.tcl");
        QFile source(script);
        if (!source.open(QIODevice::WriteOnly)) {
            return;
        }
        // The file is made once the text has Tk's own focus: a Tk program gives the focus a widget
        // asked for only after it has handled the events waiting when it came to show, and keys read
        // before go to its top-level window, which drops them.
        source.write(QStringLiteral("wm title . {%1}\n"
                                    "text .t\n"
                                    "pack .t\n"
                                    "bind .t <FocusIn> {if {![info exists out]} {set out [open {%2} w]; "
                                    "fconfigure $out -encoding utf-8}}\n"
                                    "bind .t <Key> {+puts -nonewline $out %A; flush $out; %3}\n"
                                    "%4\n"
                                    "%5\n"
                                    "focus -force .t\n")
                         .arg(title, file, options.onKey, frame, options.before)
                         .toUtf8());
        source.close();
        process.start("wish", {script});
    }
    if (!process.waitForStarted(10000)) {
        return;
    }
    (void)QTest::qWaitFor(
        [&] {
            window = findTitled(x->display(), options.into.value_or(x->root()), title.toUtf8(), 2);
            return window != 0 || process.state() == QProcess::NotRunning;
        },
        20000);
    // The file is there once the program reads: cat opens it at its start, Tk once its text has the
    // focus (xedit's is there before it starts).
    if (window && !QTest::qWaitFor([&] { return QFile::exists(file); }, 20000)) {
        window = 0;
    }
    if (window && options.frame &&
        !QTest::qWaitFor(
            [&] {
                QFile id(folder.filePath("frame"));
                return id.open(QIODevice::ReadOnly) &&
                       (frameWindow = id.readAll().trimmed().toULong(nullptr, 0)) != 0;
            },
            10000)) {
        window = 0;
    }
    if (window && options.focused) {
        focus();
    }
}

RealProgram::RealProgram(Kind kind, const QString& display) : RealProgram(kind, display, Options{}) {}

RealProgram::~RealProgram() {
    if (process.state() != QProcess::NotRunning) {
        resume();
        process.kill();
        process.waitForFinished(10000);
    }
}

void RealProgram::focus() {
    XSetInputFocus(x->display(), window, RevertToParent, CurrentTime);
    XSync(x->display(), False);
}

void RealProgram::pause() {
    waitUntilIdle();
    ::kill(static_cast<pid_t>(process.processId()), SIGSTOP);
}

void RealProgram::waitUntilIdle() {
    // As the kernel shows it for a while.
    const std::optional<std::string> server = vld::LocalClient::serverName(ConnectionNumber(x->display()));
    const pid_t pid = static_cast<pid_t>(process.processId());
    const std::optional<vld::LocalClient> client =
        server ? vld::LocalClient::find(pid, *server) : std::nullopt;
    // Every thread asleep, and nothing unread on its connections to the server where it has any (a
    // program connected otherwise, over TCP or through a relay, has none to look at).
    auto quietNow = [&] { return allThreadsAsleep(pid) && !(client && client->look().unread); };
    (void)staysSo(quietNow, 10000);
}

void RealProgram::end(int signal) {
    if (process.state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(process.processId()), signal);
        resume();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
}

bool RealProgram::close(int signal) {
    end(signal);
    return QTest::qWaitFor(
        [&] {
            XWindowAttributes attributes{};
            x->takeError();
            const Status found = XGetWindowAttributes(x->display(), window, &attributes);
            x->takeError();
            return found == 0;
        },
        10000);
}

QRect RealProgram::place() const {
    XWindowAttributes attributes{};
    int x0 = 0, y0 = 0;
    Window child = None;
    if (!XGetWindowAttributes(x->display(), window, &attributes) ||
        !XTranslateCoordinates(x->display(), window, x->root(), 0, 0, &x0, &y0, &child)) {
        return {};
    }
    return QRect(x0, y0, attributes.width, attributes.height);
}

void RealProgram::save() {
    focus();
    Display* dpy = x->display();
    const KeyCode control = XKeysymToKeycode(dpy, XK_Control_L);
    XTestFakeKeyEvent(dpy, control, True, CurrentTime);
    for (const KeySym key : {XK_x, XK_s}) {
        XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), True, CurrentTime);
        XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), False, CurrentTime);
    }
    XTestFakeKeyEvent(dpy, control, False, CurrentTime);
    XSync(dpy, False);
}

void RealProgram::halt() {
    ::kill(static_cast<pid_t>(process.processId()), SIGSTOP);
}

void RealProgram::resume() {
    ::kill(static_cast<pid_t>(process.processId()), SIGCONT);
}

QString RealProgram::read() const {
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray bytes = source.readAll();
    return (latin1 ? QString::fromLatin1(bytes) : QString::fromUtf8(bytes)).replace('\r', '\n');
}

QString RealProgram::take(qsizetype count, int timeoutMs) {
    QString all;
    (void)QTest::qWaitFor(
        [&] {
            all = read();
            return all.size() - taken >= count;
        },
        timeoutMs);
    const QString result = all.mid(taken);
    taken = all.size();
    return result;
}

} // namespace vldtest
