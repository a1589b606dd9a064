#include "ReaderWatch.h"

#include "Backlog.h"
#include "StopNotice.h"
#include "XConnection.h"

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

namespace vld {
namespace {

// How often a wait looks again at programs seen on this machine: they give no sign of their own.
constexpr std::chrono::milliseconds lookEvery{2};
// How long a program must stay asleep, with nothing unread, to count as done with its events.
constexpr std::chrono::milliseconds quietFor{2};

// Whether the server tells which process a client is (X-Resource 1.2).
bool tellsProcesses(Display* dpy) {
    int event = 0, error = 0, major = 0, minor = 0;
    return XResQueryExtension(dpy, &event, &error) && XResQueryVersion(dpy, &major, &minor) &&
           (major > 1 || minor >= 2);
}

// The process of the client that owns the resource `id`; 0 where the server cannot tell.
pid_t clientProcess(Display* dpy, XID id) {
    XResClientIdSpec spec{id, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    pid_t pid = 0;
    if (XResQueryClientIds(dpy, 1, &spec, &count, &values) == Success) {
        for (long i = 0; i < count; ++i) {
            if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
                pid = XResGetClientPid(&values[i]);
            }
        }
        XResClientIdsDestroy(count, values);
    }
    return pid > 0 ? pid : 0;
}

} // namespace

ReaderWatch::ReaderWatch(Clock clock, std::chrono::milliseconds settle, std::string display,
                         const StopNotice* stop, const Backlog* backlog)
    : clock(std::move(clock)), settle(settle), display(std::move(display)), stop(stop), backlog(backlog) {}

ReaderWatch::~ReaderWatch() = default;

void ReaderWatch::reset() {
    if (looker) {
        looker->stop();
    }
    lookingOn = nullptr;
    programs.clear();
    clients.clear();
    pingsOut.clear();
    server.reset();
}

unsigned long ReaderWatch::focused(XConnection& x) {
    Display* dpy = x.display();
    const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == x.root()) {
        // Keys go to the window under the pointer: nothing tells which program that is.
        programs[0].sign = Sign::time;
        return 0;
    }
    // The focus may be on a window inside the one that speaks for the program.
    Window pingable = None;
    for (Window window = focus; window != None && window != x.root();) {
        Atom* supported = nullptr;
        int count = 0;
        if (XGetWMProtocols(dpy, window, &supported, &count)) {
            const bool takes = std::find(supported, supported + count, ping) != supported + count;
            XFree(supported);
            if (takes) {
                pingable = window;
                break;
            }
        }
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned childCount = 0;
        if (!XQueryTree(dpy, window, &root, &parent, &children, &childCount)) {
            break;
        }
        if (children) {
            XFree(children);
        }
        window = parent;
    }
    const unsigned long reader = pingable != None ? pingable : focus;
    Program& program = programs[reader];
    if (program.gone) {
        program = Program{}; // another program took the window's id
    }
    if (pingable != None && listenForAnswers()) {
        program.sign = Sign::answers;
    } else if (program.sign != Sign::seen || !program.client) {
        program.client = localClient(x, focus);
        program.sign = program.client ? Sign::seen : Sign::time;
    }
    return reader;
}

bool ReaderWatch::listenForAnswers() {
    // The answers go to the root window. A connection of its own hears them there, and only while
    // answers are awaited, so that the helper's does not collect every change of the screen's windows.
    // Without it nothing could be heard.
    if (pongs && !pongs->lost()) {
        return true;
    }
    pongArrival.reset();
    pongs = XConnection::open(display.empty() ? nullptr : display.c_str());
    if (!pongs) {
        return false;
    }
    pongArrival =
        std::make_unique<QSocketNotifier>(ConnectionNumber(pongs->display()), QSocketNotifier::Read);
    listening = false;
    QObject::connect(pongArrival.get(), &QSocketNotifier::activated, pongArrival.get(), [this] {
        hearAnswers();
        // The socket of a server that went away stays readable for good: watching it would wake the
        // helper again at once, for ever. The next text opens a new listener.
        if (pongs->lost()) {
            pongArrival->setEnabled(false);
        }
    });
    return true;
}

std::optional<LocalClient> ReaderWatch::localClient(XConnection& x, unsigned long window) {
    Display* dpy = x.display();
    if (!server) {
        // The process ids the server gives are ours to look up only where it runs on this machine and
        // sees this process as itself.
        std::optional<std::string> name = LocalClient::serverName(ConnectionNumber(dpy));
        if (name && (!tellsProcesses(dpy) || clientProcess(dpy, XAllocID(dpy)) != getpid())) {
            name.reset();
        }
        server = name;
    }
    if (!*server) {
        return std::nullopt;
    }
    x.takeError();
    const pid_t pid = clientProcess(dpy, window);
    x.takeError();
    if (!pid) {
        return std::nullopt;
    }
    // Finding a process's connections asks about every socket on the machine: done once a window, as
    // long as the same process owns it.
    const auto known = clients.find(window);
    if (known != clients.end() && known->second && known->second->pid() == pid) {
        return known->second;
    }
    if (clients.size() >= 64) {
        clients.clear();
    }
    return clients[window] = LocalClient::find(pid, **server);
}

ReaderWatch::Sign ReaderWatch::sign(unsigned long reader) const {
    const auto program = programs.find(reader);
    return program == programs.end() ? Sign::time : program->second.sign;
}

bool ReaderWatch::canTell(unsigned long reader) const {
    return sign(reader) != Sign::time;
}

void ReaderWatch::typed(unsigned long reader, quint64 press, std::chrono::milliseconds at) {
    Program& program = programs[reader];
    program.typed = std::max(program.typed, press);
    program.typedAt = std::max(program.typedAt, at);
}

bool ReaderWatch::hasRead(unsigned long reader, quint64 press, std::chrono::milliseconds at) const {
    if (!press) {
        return true;
    }
    const auto found = programs.find(reader);
    if (found == programs.end()) {
        return true; // forgotten: gone, or never typed into since it was asked
    }
    const Program& program = found->second;
    if (program.gone) {
        return true;
    }
    if (program.sign == Sign::time) {
        return clock() >= at + settle;
    }
    return program.read >= press;
}

bool ReaderWatch::caughtUp(unsigned long reader) const {
    const auto found = programs.find(reader);
    return found == programs.end() || hasRead(reader, found->second.typed, found->second.typedAt);
}

std::chrono::milliseconds ReaderWatch::settledAt(unsigned long reader) const {
    const auto found = programs.find(reader);
    return found == programs.end() ? std::chrono::milliseconds(0) : found->second.typedAt + settle;
}

void ReaderWatch::askAlong(XConnection& x, unsigned long reader, quint64 every) {
    const auto found = programs.find(reader);
    if (found != programs.end() && found->second.sign == Sign::answers &&
        found->second.typed - found->second.asked >= every) {
        ping(x, reader, found->second);
    }
}

void ReaderWatch::ask(XConnection& x) {
    for (auto& [reader, program] : programs) {
        if (program.sign == Sign::answers && program.asked < program.typed && !caughtUp(reader)) {
            ping(x, reader, program);
        }
    }
    hearAnswers();
}

void ReaderWatch::prune() {
    std::erase_if(programs, [this](const auto& entry) { return caughtUp(entry.first); });
    std::erase_if(pingsOut, [this](const auto& out) { return !programs.count(out.second.reader); });
    hearAnswers();
}

void ReaderWatch::keepLooking(XConnection& x) {
    if (!looker) {
        looker = std::make_unique<QTimer>();
        looker->setSingleShot(true);
        QObject::connect(looker.get(), &QTimer::timeout, looker.get(), [this] { lookAgain(); });
    }
    lookingOn = &x;
    lookingSince = std::chrono::steady_clock::now();
    lookAgain();
}

bool ReaderWatch::awaitsLook(unsigned long reader, const Program& program) const {
    return program.sign == Sign::seen && program.client && !caughtUp(reader);
}

bool ReaderWatch::anyAwaitsLook() const {
    return std::any_of(programs.begin(), programs.end(),
                       [this](const auto& entry) { return awaitsLook(entry.first, entry.second); });
}

void ReaderWatch::lookAgain() {
    if (!lookingOn || lookingOn->lost() || !anyAwaitsLook()) {
        looker->stop();
        return;
    }
    look(*lookingOn);
    if (!anyAwaitsLook()) {
        return;
    }
    // Often at first, as a program reads within milliseconds; then seldom, for one stopped for good.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - lookingSince);
    looker->start(std::clamp(waited / 10, lookEvery, std::chrono::milliseconds(250)));
}

void ReaderWatch::forgetGone(XConnection& x) {
    Display* dpy = x.display();
    for (auto& [reader, program] : programs) {
        if (caughtUp(reader)) {
            continue;
        }
        Window root = None;
        int at = 0;
        unsigned size = 0, depth = 0;
        x.takeError();
        const bool exists = XGetGeometry(dpy, reader, &root, &at, &at, &size, &size, &size, &depth);
        x.takeError();
        if (!exists) {
            program.gone = true;
            std::erase_if(pingsOut,
                          [reader = reader](const auto& out) { return out.second.reader == reader; });
        }
    }
}

ReaderWatch::TimePoint ReaderWatch::heard(unsigned long reader) const {
    const auto found = programs.find(reader);
    return found == programs.end() ? TimePoint{} : found->second.heard;
}

std::optional<ReaderWatch::TimePoint>
ReaderWatch::answersDueFromOthers(unsigned long reader, std::chrono::milliseconds grace) const {
    std::optional<TimePoint> due;
    for (const auto& [id, out] : pingsOut) {
        if (out.reader != reader) {
            due = std::max(due.value_or(out.sent), out.sent + grace);
        }
    }
    return due;
}

void ReaderWatch::ping(XConnection& x, unsigned long reader, Program& program) {
    Display* dpy = x.display();
    program.asked = program.typed;
    if (!listening) {
        // Toolkits send their answers with either of these masks (Qt: structure, GTK: substructure).
        XSelectInput(pongs->display(), pongs->root(), StructureNotifyMask | SubstructureNotifyMask);
        XSync(pongs->display(), False);
        listening = true;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = reader;
    event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "_NET_WM_PING", False));
    event.xclient.data.l[1] = ++pings;
    event.xclient.data.l[2] = static_cast<long>(reader);
    x.takeError();
    XSendEvent(dpy, reader, False, NoEventMask, &event);
    if (x.takeError() == BadWindow) {
        // The program's window is gone: nothing more will read what was typed into it.
        program.gone = true;
        return;
    }
    pingsOut[pings] = {reader, program.typed, std::chrono::steady_clock::now()};
}

void ReaderWatch::hear(XConnection& x, bool lookToo) {
    hearAnswers();
    if (lookToo) {
        look(x);
    }
}

void ReaderWatch::hearAnswers() {
    if (!pongs || pongs->lost()) {
        return;
    }
    Display* listener = pongs->display();
    const Atom protocols = XInternAtom(listener, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(listener, "_NET_WM_PING", False);
    while (!pongs->lost() && XPending(listener)) {
        XEvent answer;
        XNextEvent(listener, &answer);
        if (answer.type != ClientMessage || answer.xclient.message_type != protocols ||
            answer.xclient.data.l[0] != static_cast<long>(ping)) {
            continue;
        }
        const auto answered = pingsOut.find(answer.xclient.data.l[1]);
        if (answered == pingsOut.end()) {
            continue;
        }
        // A program answers in turn: its earlier pings are answered with this one.
        const unsigned long reader = answered->second.reader;
        Program& program = programs[reader];
        program.read = std::max(program.read, answered->second.typed);
        program.heard = std::chrono::steady_clock::now();
        std::erase_if(pingsOut, [reader, id = answered->first](const auto& out) {
            return out.second.reader == reader && out.first <= id;
        });
    }
    if (listening && pingsOut.empty() && !pongs->lost()) {
        XSelectInput(listener, pongs->root(), NoEventMask);
        XFlush(listener);
        listening = false;
    }
}

void ReaderWatch::look(XConnection& x) {
    Display* dpy = x.display();
    // A program asleep all along may still wake between two looks for a timer of its own: it is
    // looked at again, a few times.
    for (int attempt = 0; attempt < 3 && anyAwaitsLook(); ++attempt) {
        struct Looked {
            Program* program;
            quint64 typed;
            LocalClient::Look first;
        };
        std::vector<Looked> looked;
        // The server has the presses counted so far, and has written them out before it answers the
        // next request: a program that took none of them is then either awake or has them unread.
        XSync(dpy, False);
        for (auto& [reader, program] : programs) {
            if (!awaitsLook(reader, program)) {
                continue;
            }
            const LocalClient::Look first = program.client->look();
            if (first.gone) {
                program.gone = true;
            } else if (first.quiet) {
                looked.push_back({&program, program.typed, first});
            }
        }
        if (looked.empty()) {
            return;
        }
        // A program asleep in a round trip of its own, with events in its queue, has its reply by
        // the end of these: it wakes. xterm and Tk also sleep for moments between events they
        // handle: a program counts as done only once it has slept a little longer than those.
        const auto asleepSince = std::chrono::steady_clock::now();
        XSync(dpy, False);
        XSync(dpy, False);
        const auto slept = std::chrono::steady_clock::now() - asleepSince;
        if (slept < quietFor) {
            std::this_thread::sleep_for(quietFor - slept);
        }
        bool woke = false;
        for (const Looked& entry : looked) {
            const LocalClient::Look second = entry.program->client->look();
            if (second.gone) {
                entry.program->gone = true;
            } else if (second.quiet && second.runs == entry.first.runs) {
                entry.program->read = std::max(entry.program->read, entry.typed);
                entry.program->heard = std::chrono::steady_clock::now();
            } else {
                woke = woke || second.quiet;
            }
        }
        if (!woke) {
            return;
        }
    }
}

ReaderWatch::Waited ReaderWatch::waitFor(XConnection& x, const std::function<bool()>& done,
                                         const std::function<TimePoint()>& deadline, bool stoppable) {
    const bool stops = stoppable && stop;
    const bool crowds = stoppable && backlog;
    while (true) {
        if (stops && stop->raised()) {
            return Waited::stopped;
        }
        if (crowds && backlog->crowded()) {
            return Waited::crowded;
        }
        const bool watching = anyAwaitsLook();
        hear(x, watching);
        if (done()) {
            return Waited::done;
        }
        const auto now = std::chrono::steady_clock::now();
        auto until = deadline();
        if (now >= until || x.lost()) {
            return Waited::gaveUp;
        }
        if (watching) {
            until = std::min(until, now + lookEvery);
        }
        pollfd wanted[3] = {
            {pongs && !pongs->lost() && !pingsOut.empty() ? ConnectionNumber(pongs->display()) : -1, POLLIN,
             0},
            {stops ? stop->descriptor() : -1, POLLIN, 0},
            {crowds ? backlog->descriptor() : -1, POLLIN, 0},
        };
        poll(wanted, 3, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    }
}

} // namespace vld
