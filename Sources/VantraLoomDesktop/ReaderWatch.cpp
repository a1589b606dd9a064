#include "ReaderWatch.h"

#include "Backlog.h"
#include "StopNotice.h"
#include "XConnection.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <poll.h>
#include <random>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xdamage.h>

namespace vld {
namespace {

// How often a wait looks again: exposures wait for their pixels to be watched long enough, and
// programs that cannot tell are looked at.
constexpr std::chrono::milliseconds pollEvery{2};
// How long a text waits, as it ends, for the program it typed into to answer what it was asked, so
// that what that program has read is known to the next text.
constexpr std::chrono::milliseconds finishWithin{100};
// What a program that answers by drawing may take for each key it has still to read, beyond the wait
// for an answer, and that wait at most in all.
constexpr std::chrono::milliseconds perKey{50};
constexpr std::chrono::milliseconds patienceAtMost{30000};

// How long the drawing of a program's first keys is looked at, before it is first asked whether it
// has read them: a program that redraws pixels a question asks, and not the others, as it reads keys
// (a status line, a count) shows so at once, and cannot tell by drawing them.
constexpr std::chrono::milliseconds keysLookedAt{100};
// How often a wait looks at the processes of programs that have presses unread.
constexpr std::chrono::milliseconds lookEvery{10};
// Programs whose exposures that may still wait a record lists at most.
constexpr std::size_t listedPrograms = 16;
// Programs kept in mind while none of them awaits anything.
constexpr std::size_t keptPrograms = 64;
// How long the drawing of a program is watched after it was last typed into: the next text into it
// need not wait to trust its pixels.
constexpr std::chrono::seconds watchedAfterTyping{30};

// Whether the client `pid` that made `top` is the program itself, and not one that passes on the
// connection of a program elsewhere (ssh's forwarding of X, a relay): the machine and the process the
// program names for itself, where it names them, are this one and `pid`.
bool isItself(XConnection& x, Window top, pid_t pid) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        return false;
    }
    XTextProperty machine{};
    if (XGetWMClientMachine(x.display(), top, &machine) && machine.value) {
        const bool here = machine.format == 8 &&
                          std::string(reinterpret_cast<const char*>(machine.value), machine.nitems) == host;
        XFree(machine.value);
        if (!here) {
            return false;
        }
    }
    const long named = x.cardinalProperty(top, "_NET_WM_PID");
    return named < 0 || named == pid;
}

// Whether the client that made `window` is a Tk application: Tk lists each application's window for
// its `send` command in the root window's InterpRegistry, and names the application on it. Tk answers pings
// though its windows do not say so; other programs may not take a message of the protocol they do not list
// (xterm closes).
bool isTk(XConnection& x, Window window) {
    Display* dpy = x.display();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom registry = XInternAtom(dpy, "InterpRegistry", True);
    if (registry == None || XGetWindowProperty(dpy, x.root(), registry, 0, 16384, False, XA_STRING, &type,
                                               &format, &count, &after, &data) != Success) {
        return false;
    }
    const std::string listed(data ? reinterpret_cast<const char*>(data) : "", data ? count : 0);
    if (data) {
        XFree(data);
    }
    const unsigned long client = x.clientOf(window);
    const Atom application = XInternAtom(dpy, "TK_APPLICATION", True);
    // One line an application: its window's id in hexadecimal, then its name. An application that
    // ended may stay listed, and its client's ids go to a client that connects later: only a window
    // that is there and names its application counts.
    for (std::size_t at = 0; client && application != None && at < listed.size();) {
        const std::size_t end = std::min(listed.find('\0', at), listed.size());
        const unsigned long id = std::strtoul(listed.substr(at, end - at).c_str(), nullptr, 16);
        x.takeError();
        const bool named = id && hasProperty(dpy, id, application);
        x.takeError();
        if (named && x.clientOf(id) == client) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

// Whether the client `client` takes no notices of the keyboard extension: the server keeps a
// resource for each client that asked for them (Xlib asks as it starts, unless XKB_DISABLE is set),
// and names its type in the reply, where it lists one. Where the server cannot tell, the client is
// taken to take them.
bool takesNoXkbNotices(XConnection& x, unsigned long client) {
    Display* dpy = x.display();
    int count = 0;
    XResType* types = nullptr;
    x.takeError();
    if (!client || !XResQueryClientResources(dpy, client, &count, &types)) {
        x.takeError();
        return false;
    }
    const Atom xkbClient = XInternAtom(dpy, "XkbClient", True);
    const bool notices = xkbClient != None && std::any_of(types, types + count, [&](const XResType& type) {
                             return type.resource_type == xkbClient && type.count > 0;
                         });
    XFree(types);
    x.takeError(); // a client gone meanwhile takes nothing more
    return !notices;
}

} // namespace

ReaderWatch::ReaderWatch(Clock clock, std::chrono::milliseconds settle, std::string display,
                         const StopNotice* stop, const Backlog* backlog)
    : clock(std::move(clock)), settleFor(settle), display(std::move(display)), stop(stop), backlog(backlog) {
    std::random_device random;
    pingBase = random();
}

ReaderWatch::~ReaderWatch() = default;

void ReaderWatch::reset() {
    for (auto& [reader, program] : programs) {
        stopWatching(program);
    }
    programs.clear();
    pingsOut.clear();
    others.clear();
    inheritedAsked.clear();
}

void ReaderWatch::allowExposures(bool allowed) {
    exposuresOn = allowed;
    if (allowed) {
        advance();
    }
}

void ReaderWatch::onChange(std::function<void()> changed) {
    whenChanged = std::move(changed);
}

void ReaderWatch::changed() {
    if (whenChanged) {
        whenChanged();
    }
}

bool ReaderWatch::watchConnection() {
    // The answers to pings go to the root window, drawings and windows' ends are reported as events:
    // a connection of its own hears them, so that the helper's does not collect every change of the
    // screen's windows, and hears them also between requests.
    if (watch && !watch->lost()) {
        return true;
    }
    arrival.reset();
    watch = XConnection::open(display.empty() ? nullptr : display.c_str());
    listening = false;
    damageEvent = -1;
    if (!watch) {
        return false;
    }
    int event = 0, error = 0;
    if (XDamageQueryExtension(watch->display(), &event, &error)) {
        int major = 1, minor = 1;
        XDamageQueryVersion(watch->display(), &major, &minor);
        damageEvent = event;
    }
    // Programs refuse the helper's selection to a window of the watch's own, which never shows.
    requestor = XCreateWindow(watch->display(), watch->root(), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                              0, nullptr);
    selection = XInternAtom(watch->display(), "_VANTRALOOM_READING", False);
    arrival = std::make_unique<QSocketNotifier>(ConnectionNumber(watch->display()), QSocketNotifier::Read);
    QObject::connect(arrival.get(), &QSocketNotifier::activated, arrival.get(), [this] {
        hear();
        // The socket of a server that went away stays readable for good: watching it would wake the
        // helper again at once, for ever. The next text opens a new watch.
        if (watch->lost()) {
            arrival->setEnabled(false);
        }
    });
    // Round trips on the watch (what shows of a window, which process a client is) read the events
    // that came meanwhile into Xlib's queue, and the notifier tells only of what waits on the
    // connection: those are heard before the helper waits for anything else. Left there, the report
    // of a drawing would stay unheard, and the window's later drawings unreported, until a text.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, arrival.get(), [this] {
            while (watch && !watch->lost() && XQLength(watch->display()) > 0) {
                hear();
            }
        });
    }
    return true;
}

ReaderWatch::Program* ReaderWatch::find(unsigned long reader) {
    const auto found = programs.find(reader);
    return found == programs.end() ? nullptr : &found->second;
}

const ReaderWatch::Program* ReaderWatch::find(unsigned long reader) const {
    const auto found = programs.find(reader);
    return found == programs.end() ? nullptr : &found->second;
}

unsigned long ReaderWatch::receiver(XConnection& x, unsigned long target) {
    if (target == None || target == x.root()) {
        // Keys go to no program's window: nothing tells when they are read.
        if (!find(0)) {
            programs[0].id = ++programIds;
        }
        return 0;
    }
    return classify(x, target);
}

unsigned long ReaderWatch::reader(XConnection& x, unsigned long window) {
    return window ? classify(x, window) : 0;
}

unsigned long ReaderWatch::classify(XConnection& x, unsigned long window) {
    Display* dpy = x.display();
    const bool watching = watchConnection();
    if (watching) {
        // The end of a window destroyed before now is heard first: its id may have been given to the
        // window of a program opened since.
        XSync(watch->display(), False);
        hearEvents();
        if (find(window)) {
            return window; // a program known by this window, which has not ended since
        }
    }
    const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
    const Atom state = XInternAtom(dpy, "WM_STATE", False);
    // The keys may go to a window inside the one that speaks for the program; the window manager's
    // frame around a top-level window is not the program's, nor is the window of another program that
    // holds this one's inside it (a terminal embedded in an editor's window).
    int resEvent = 0, resError = 0;
    const bool knowsClients = XResQueryExtension(dpy, &resEvent, &resError);
    const unsigned long client = knowsClients ? x.clientOf(window) : 0;
    auto ownWindow = [&](Window at) { return !knowsClients || x.clientOf(at) == client; };
    Window pingable = None, top = None, below = window;
    for (Window at = window; at != None && at != x.root() && ownWindow(at);) {
        Atom* supported = nullptr;
        int count = 0;
        if (!pingable && XGetWMProtocols(dpy, at, &supported, &count)) {
            if (std::find(supported, supported + count, ping) != supported + count) {
                pingable = at;
            }
            XFree(supported);
        }
        if (!top && hasProperty(dpy, at, state)) {
            top = at;
        }
        below = at;
        at = x.parentOf(at);
    }
    if (!top) {
        top = below;
    }
    if (!pingable && isTk(x, top)) {
        pingable = top;
    }
    const unsigned long reader = pingable != None && watching ? pingable : top;
    if (find(reader)) {
        return reader;
    }
    Program program;
    program.id = ++programIds;
    program.top = top;
    program.sign = reader == pingable ? Sign::answers : damageEvent >= 0 ? Sign::drawn : Sign::time;
    program.coreKeymap = program.sign == Sign::answers && knowsClients && takesNoXkbNotices(x, client);
    if (program.sign == Sign::drawn) {
        program.chain.emplace(top);
    }
    if (watching) {
        // Its window's end is heard, and whatever else covers or moves it.
        watch->takeError();
        XSelectInput(watch->display(), reader,
                     StructureNotifyMask |
                         (program.sign == Sign::drawn ? VisibilityChangeMask | FocusChangeMask : 0));
        if (watch->takeError() != 0) {
            return reader; // gone already: nothing reads there any more
        }
    }
    programs[reader] = std::move(program);
    // One that takes no pings may refuse selection requests, and so answer in turn: it is asked once.
    if (watching && programs[reader].sign != Sign::answers) {
        this->ping(x, reader, programs[reader]);
    }
    if (programs.size() > keptPrograms) {
        prune();
    }
    return reader;
}

std::uint64_t ReaderWatch::program(unsigned long reader) const {
    const Program* program = find(reader);
    return program ? program->id : 0;
}

ReaderWatch::Sign ReaderWatch::sign(unsigned long reader) const {
    const Program* program = find(reader);
    return program ? program->sign : Sign::time;
}

bool ReaderWatch::readsCoreKeymap(unsigned long reader) const {
    const Program* program = find(reader);
    return program && program->coreKeymap;
}

bool ReaderWatch::silent(const Program& program, TimePoint now) const {
    if (!program.chain || program.chain->everAnswered()) {
        return false;
    }
    const std::optional<TimePoint> since = program.chain->askedSince();
    if (!since) {
        return false;
    }
    // Asked while it was seen stopped or behind, it is silent only once it has been seen reading as
    // long. A program seen on this machine reading nothing, with nothing unread, for as long as the
    // settle after it was asked has taken the exposure in and drawn something else. (Not one seen only
    // through the process that passes its connection on: that one reads on for it.)
    if (program.held) {
        return false;
    }
    const TimePoint from = program.runningSince ? std::max(*since, *program.runningSince) : *since;
    return now - from >= responseWait ||
           (program.client && program.itself && program.runningSince && now - from >= settleFor);
}

bool ReaderWatch::canTell(unsigned long reader) const {
    const Program* program = find(reader);
    if (!program) {
        return false;
    }
    if (program->sign == Sign::answers) {
        return true;
    }
    // A program answers each exposure, as long as some pixel of it that shows tells, unless it has
    // never answered one though long enough asked.
    const TimePoint now = std::chrono::steady_clock::now();
    return program->chain && canExpose(*program) && !silent(*program, now) && program->chain->trusted(now);
}

bool ReaderWatch::mayTell(unsigned long reader) const {
    if (canTell(reader) || held(reader)) {
        return true;
    }
    const Program* program = find(reader);
    return program && program->chain && canExpose(*program) &&
           !silent(*program, std::chrono::steady_clock::now()) && program->chain->trustedLater();
}

void ReaderWatch::typed(unsigned long reader, quint64 press, std::chrono::milliseconds at, bool pressed) {
    Program* program = find(reader);
    if (!program) {
        return; // gone: nothing reads it
    }
    program->typed = std::max(program->typed, press);
    program->typedAt = std::max(program->typedAt, at);
    if (pressed) {
        program->lastTyped = std::chrono::steady_clock::now();
    }
}

bool ReaderWatch::unasked() const {
    return std::any_of(programs.begin(), programs.end(), [&](const auto& entry) {
        const Program& program = entry.second;
        if (program.read >= program.typed) {
            return false;
        }
        return program.sign == Sign::answers
                   ? program.asked < program.typed
                   : program.chain && canExpose(program) && !program.chain->asking();
    });
}

bool ReaderWatch::asking() const {
    return std::any_of(programs.begin(), programs.end(),
                       [](const auto& entry) { return entry.second.chain && entry.second.chain->asking(); });
}

bool ReaderWatch::hasRead(unsigned long reader, std::uint64_t id, quint64 press) const {
    if (!press) {
        return true;
    }
    const Program* program = find(reader);
    if (!program || program->id != id) {
        return true; // gone, or forgotten once it had read everything
    }
    return program->read >= press;
}

bool ReaderWatch::guessable(unsigned long reader) const {
    const Program* program = find(reader);
    // Keys that go to no program's window are read by nobody; a program not seen on this machine may
    // be stopped or hang unseen.
    return program && !mayTell(reader) && (!reader || (program->client && program->itself));
}

void ReaderWatch::assumeRead() {
    hear();
    const std::chrono::milliseconds now = clock();
    bool assumed = false;
    for (auto& [reader, program] : programs) {
        if (program.read < program.typed && guessable(reader) && now >= program.typedAt + settleFor) {
            program.read = program.typed;
            assumed = true;
        }
    }
    if (assumed) {
        changed();
    }
}

bool ReaderWatch::caughtUp(unsigned long reader) const {
    const Program* program = find(reader);
    return !program || hasRead(reader, program->id, program->typed);
}

std::chrono::milliseconds ReaderWatch::settledAt(unsigned long reader) const {
    const Program* program = find(reader);
    return program ? program->typedAt + settleFor : std::chrono::milliseconds(0);
}

bool ReaderWatch::held(unsigned long reader) const {
    const Program* program = find(reader);
    return program && (program->held || givenUpUnseen(*program));
}

bool ReaderWatch::stopped(unsigned long reader) const {
    const Program* program = find(reader);
    return program && (program->stopped || givenUpUnseen(*program));
}

bool ReaderWatch::givenUpUnseen(const Program& program) {
    // One seen on this machine tells by itself whether it reads.
    return program.givenUp && !(program.client && program.itself);
}

void ReaderWatch::giveUp(unsigned long reader) {
    if (Program* program = find(reader); program && program->read < program->typed) {
        program->givenUp = true;
    }
}

void ReaderWatch::askAlong(XConnection& x, unsigned long reader, quint64 every) {
    Program* program = find(reader);
    if (program && program->sign == Sign::answers && program->typed - program->asked >= every) {
        ping(x, reader, *program);
    }
}

void ReaderWatch::ask(XConnection& x) {
    // A ping to a window that is gone forgets its program: the programs are looked up one by one.
    std::vector<unsigned long> readers;
    for (const auto& [reader, program] : programs) {
        readers.push_back(reader);
    }
    for (const unsigned long reader : readers) {
        Program* program = find(reader);
        if (!program || (caughtUp(reader) && !program->givenUp)) {
            continue;
        }
        // One given up on is asked again: it may have come back.
        if (program->sign == Sign::answers && (program->asked < program->typed || program->givenUp)) {
            ping(x, reader, *program);
        } else if (program->sign == Sign::drawn && program->read < program->typed) {
            question(reader, *program);
        }
    }
    hear();
}

void ReaderWatch::question(unsigned long reader, Program& program) {
    if (!program.chain || program.chain->asking() || !exposuresOn || !canExpose(program)) {
        return;
    }
    listenToRoot();
    const TimePoint now = std::chrono::steady_clock::now();
    program.chain->watch(watch->display(), now);
    program.chain->ask(watch->display(), program.typed, othersWaiting(reader, program), now);
    changed();
    if (const std::optional<TimePoint> ripe = program.chain->send(watch->display(), true, now)) {
        lookAgainAt(*ripe);
    }
}

int ReaderWatch::othersWaiting(unsigned long reader, const Program& program) const {
    const auto listed = others.find(reader);
    if (listed == others.end()) {
        return 0;
    }
    // Those still to be sent may come before this helper's at any time.
    const auto sent = std::count_if(listed->second.sent.begin(), listed->second.sent.end(),
                                    [&](std::uint32_t at) { return !program.chain->handled(at); });
    return static_cast<int>(std::min<long>(sent + listed->second.planned, ExposureChain::maxSteps));
}

void ReaderWatch::greet(unsigned long reader) {
    Program* program = find(reader);
    if (!program || !program->chain || !canExpose(*program)) {
        return;
    }
    program->chain->watch(watch->display(), std::chrono::steady_clock::now());
    if (!program->chain->everAnswered()) {
        question(reader, *program);
    }
    advance();
}

ReaderWatch::Waited ReaderWatch::lookAtKeys(XConnection& x, unsigned long reader) {
    Program* program = find(reader);
    if (!program || !program->chain || program->keysLooked || program->read >= program->typed ||
        !canTell(reader)) {
        return Waited::done;
    }
    program->keysLooked = true;
    auto seen = [this, reader] {
        const Program* known = find(reader);
        return !known || known->read >= known->typed || !canTell(reader);
    };
    const TimePoint limit = std::chrono::steady_clock::now() + keysLookedAt;
    const Waited waited = waitFor(
        x, seen, [&] { return limit; }, true);
    return waited == Waited::gaveUp ? Waited::done : waited;
}

void ReaderWatch::finishExposures(XConnection& x, unsigned long reader) {
    auto going = [this, reader] {
        const Program* program = find(reader);
        return program && program->chain && program->chain->asking() && canTell(reader);
    };
    const TimePoint limit = std::chrono::steady_clock::now() + ExposureChain::watchFirst + finishWithin;
    waitFor(
        x, [&] { return !going(); }, [&] { return limit; }, true);
}

void ReaderWatch::stopWatching(Program& program) {
    if (program.chain) {
        program.chain->unwatch(watch && !watch->lost() ? watch->display() : nullptr);
    }
}

void ReaderWatch::dropPings(unsigned long reader) {
    std::erase_if(pingsOut, [reader](const auto& out) { return out.second.reader == reader; });
}

bool ReaderWatch::canExpose(const Program& program) const {
    return program.sign == Sign::drawn && watch && !watch->lost() && damageEvent >= 0;
}

void ReaderWatch::answered(unsigned long reader, Program& program, quint64 covers) {
    program.read = std::max(program.read, covers);
    program.heard = std::chrono::steady_clock::now();
    program.givenUp = false;
    changed();
    // Keys typed since it was asked are asked about at once where this helper may ask.
    if (program.read < program.typed) {
        question(reader, program);
    }
}

void ReaderWatch::advance() {
    if (!watch || watch->lost()) {
        return;
    }
    const TimePoint now = std::chrono::steady_clock::now();
    for (auto& [reader, program] : programs) {
        if (program.chain && program.chain->asking()) {
            // One seen stopped or behind handles no exposure until it reads again: what shows of it is
            // asked again then, not at each change meanwhile (a window dragged over it). Those would
            // spend every exposure it may be sent again on pixels that need not show once it goes on,
            // and its drawing then would answer none of them.
            if (const std::optional<TimePoint> ripe =
                    program.chain->send(watch->display(), exposuresOn && !program.held, now)) {
                lookAgainAt(*ripe);
            }
        }
    }
}

void ReaderWatch::lookAgainAt(TimePoint when) {
    if (!later) {
        later = std::make_unique<QTimer>();
        later->setSingleShot(true);
        QObject::connect(later.get(), &QTimer::timeout, later.get(), [this] { hear(); });
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
    if (!later->isActive() || later->remainingTimeAsDuration() > wait) {
        later->start(std::max(wait, std::chrono::milliseconds(1)));
    }
}

void ReaderWatch::forget(unsigned long window) {
    bool forgot = false;
    for (auto it = programs.begin(); it != programs.end();) {
        if (it->first == window || it->second.top == window) {
            // Its watch went with the window.
            dropPings(it->first);
            it = programs.erase(it);
            forgot = true;
        } else {
            ++it;
        }
    }
    if (forgot) {
        changed();
    }
}

void ReaderWatch::listenToRoot() {
    if (!listening) {
        // Toolkits send their answers to pings with either of these masks (Qt: structure, GTK:
        // substructure); windows that move, come, go or are stacked anew may change what shows of
        // a window asked.
        XSelectInput(watch->display(), watch->root(), StructureNotifyMask | SubstructureNotifyMask);
        XSync(watch->display(), False);
        listening = true;
    }
}

void ReaderWatch::ping(XConnection& x, unsigned long reader, Program& program) {
    if (!watchConnection()) {
        return;
    }
    Display* dpy = x.display();
    program.asked = program.typed;
    // Numbered from a random start: several helpers may ask one program, and each hears its own.
    const std::uint32_t id = pingBase + ++pings;
    XEvent event{};
    const bool byRequest = program.sign != Sign::answers || program.refuses;
    if (byRequest) {
        // Nobody owns the selection: a program that handles the request refuses it, to the watch's
        // window, and its refusal names the request by its time.
        event.xselectionrequest.type = SelectionRequest;
        event.xselectionrequest.owner = reader;
        event.xselectionrequest.requestor = requestor;
        event.xselectionrequest.selection = selection;
        event.xselectionrequest.target = selection;
        event.xselectionrequest.property = selection;
        event.xselectionrequest.time = id;
    } else {
        listenToRoot();
        event.xclient.type = ClientMessage;
        event.xclient.window = reader;
        event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "_NET_WM_PING", False));
        event.xclient.data.l[1] = static_cast<long>(id);
        event.xclient.data.l[2] = static_cast<long>(reader);
    }
    x.takeError();
    XSendEvent(dpy, reader, False, NoEventMask, &event);
    if (x.takeError() == BadWindow) {
        // The program's window is gone: nothing more will read what was typed into it.
        forget(reader);
        return;
    }
    pingsOut[id] = {reader, program.typed, std::chrono::steady_clock::now(), byRequest};
}

void ReaderWatch::pingAnswered(std::uint32_t id, TimePoint now) {
    const auto answer = pingsOut.find(static_cast<long>(id));
    if (answer == pingsOut.end()) {
        return;
    }
    // A program answers in turn: its earlier pings are answered with this one.
    const unsigned long reader = answer->second.reader;
    if (Program* program = find(reader)) {
        if (answer->second.selection && !program->refuses) {
            // Asked by requests from now on, what it has been typed since it was asked is asked again
            // so: its drawings answer nothing any more.
            program->refuses = true;
            program->sign = Sign::answers;
            stopWatching(*program);
            program->chain.reset();
            turned = true;
        }
        program->read = std::max(program->read, answer->second.typed);
        program->heard = now;
        program->givenUp = false;
    }
    const std::uint32_t latest = id - pingBase;
    std::erase_if(pingsOut, [&](const auto& out) {
        return out.second.reader == reader && static_cast<std::uint32_t>(out.first) - pingBase <= latest;
    });
    changed();
}

void ReaderWatch::askTurned(XConnection& x) {
    if (!turned) {
        return;
    }
    turned = false;
    // A ping to a window that is gone forgets its program: the programs are looked up one by one.
    std::vector<unsigned long> readers;
    for (const auto& [reader, program] : programs) {
        if (program.refuses && program.asked < program.typed) {
            readers.push_back(reader);
        }
    }
    for (const unsigned long reader : readers) {
        if (Program* program = find(reader)) {
            ping(x, reader, *program);
        }
    }
}

void ReaderWatch::hear() {
    hearEvents();
    // Whether a program is seen stopped or behind is looked at first: one seen reading again is asked
    // at once what shows of it now.
    lookAtHolds();
    advance();
}

void ReaderWatch::hearEvents() {
    if (!watch || watch->lost()) {
        return;
    }
    Display* dpy = watch->display();
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
    // What shows of a window changing is heard before the drawings that came with it, which are the
    // server's painting of the background of what came to show, not the program's.
    std::vector<XEvent> pending;
    while (!watch->lost() && XPending(dpy)) {
        pending.emplace_back();
        XNextEvent(dpy, &pending.back());
    }
    const auto shownEnd = std::stable_partition(pending.begin(), pending.end(), [](const XEvent& event) {
        return event.type == VisibilityNotify || event.type == ConfigureNotify || event.type == MapNotify ||
               event.type == UnmapNotify || event.type == CirculateNotify;
    });
    // Other windows that moved, came, went or were stacked anew may have changed what shows of a
    // window asked: what shows now is read from the server, once for the whole batch.
    unsigned long othersChanged = 0; // the serial of the latest such change
    for (auto at = pending.begin(); at != shownEnd; ++at) {
        if (at->xany.window == watch->root()) {
            othersChanged = std::max(othersChanged, at->xany.serial);
        }
    }
    if (othersChanged) {
        for (auto& [reader, program] : programs) {
            if (program.chain && program.chain->asking()) {
                program.chain->othersChanged(dpy, std::chrono::steady_clock::now(), othersChanged);
            }
        }
    }
    std::set<unsigned long> reported; // damage objects whose reports this batch takes in
    for (XEvent& event : pending) {
        const TimePoint now = std::chrono::steady_clock::now();
        if (damageEvent >= 0 && event.type == damageEvent + XDamageNotify) {
            const auto& report = reinterpret_cast<const XDamageNotifyEvent&>(event);
            for (auto& [reader, program] : programs) {
                if (program.chain && program.chain->damageId() == report.damage) {
                    reported.insert(report.damage);
                    const ExposureChain::Reading reading{program.read < program.typed, program.lastTyped};
                    const QRect area(report.area.x, report.area.y, report.area.width, report.area.height);
                    if (const std::optional<quint64> covers =
                            program.chain->drawn(area, report.serial, reading, now, report.more)) {
                        answered(reader, program, *covers);
                    }
                    break;
                }
            }
            continue;
        }
        switch (event.type) {
        case DestroyNotify:
            forget(event.xdestroywindow.window);
            break;
        case VisibilityNotify:
        case ConfigureNotify:
        case MapNotify:
            // What shows of it changed: the server sends it exposures of what came to show.
            for (auto& [reader, program] : programs) {
                if (program.chain && program.top == event.xany.window) {
                    program.chain->reshown(now, event.xany.serial);
                }
            }
            break;
        case FocusIn:
        case FocusOut:
            for (auto& [reader, program] : programs) {
                if (program.chain && program.top == event.xany.window) {
                    program.chain->refocused(now);
                }
            }
            break;
        case ClientMessage: {
            if (event.xclient.message_type != protocols ||
                event.xclient.data.l[0] != static_cast<long>(ping)) {
                break;
            }
            pingAnswered(static_cast<std::uint32_t>(event.xclient.data.l[1]), now);
            break;
        }
        case SelectionNotify:
            if (event.xselection.requestor == requestor && event.xselection.selection == selection) {
                pingAnswered(static_cast<std::uint32_t>(event.xselection.time), now);
            }
            break;
        default:
            break;
        }
    }
    for (auto& [reader, program] : programs) {
        if (program.chain) {
            if (reported.count(program.chain->damageId()) && !watch->lost()) {
                program.chain->reportsTaken(dpy);
            }
        }
    }
    if (!reported.empty() && !watch->lost()) {
        XFlush(dpy);
    }
    const bool pinged =
        std::any_of(pingsOut.begin(), pingsOut.end(), [](const auto& out) { return !out.second.selection; });
    if (listening && !pinged && !asking() && !watch->lost()) {
        XSelectInput(dpy, watch->root(), NoEventMask);
        XFlush(dpy);
        listening = false;
    }
}

void ReaderWatch::lookAtHolds() {
    const TimePoint now = std::chrono::steady_clock::now();
    if (now - holdsLooked < lookEvery || !watch || watch->lost()) {
        return;
    }
    holdsLooked = now;
    for (auto& [reader, program] : programs) {
        // Looked at whether it can tell or not: once it cannot, what was seen of it holds at once.
        if (!reader || (program.read >= program.typed && !program.givenUp &&
                        !(program.chain && program.chain->asking()))) {
            program.held = false;
            program.stopped = false;
            program.runningSince.reset();
            continue;
        }
        const std::optional<std::string>& server = watch->localServer();
        if (!server) {
            return;
        }
        if (!program.clientKnown) {
            program.clientKnown = true;
            watch->takeError();
            const auto pid = static_cast<pid_t>(watch->processOf(program.top));
            program.itself = pid && isItself(*watch, program.top, pid);
            watch->takeError();
            program.client = pid ? LocalClient::find(pid, *server) : std::nullopt;
        }
        if (program.client) {
            const LocalClient::Look look = program.client->look();
            program.held = !look.gone && (look.stopped || look.unread);
            program.stopped = !look.gone && look.stopped;
            if (program.held) {
                program.runningSince.reset();
            } else if (!program.runningSince) {
                program.runningSince = now;
            }
            // Given up on, it is a stopped one again once it is seen reading and cannot tell (itself,
            // not the process that passes its connection on).
            if (program.givenUp && program.itself && !program.held && !canTell(reader)) {
                program.givenUp = false;
            }
        }
    }
}

void ReaderWatch::prune() {
    const TimePoint now = std::chrono::steady_clock::now();
    for (auto it = programs.begin(); it != programs.end();) {
        Program& program = it->second;
        const bool idle =
            caughtUp(it->first) && !program.givenUp && !(program.chain && program.chain->asking());
        if (idle && now - program.lastTyped > watchedAfterTyping) {
            // What it answers is kept in mind; its drawing is watched again at the next text into it.
            stopWatching(program);
        }
        // One that refuses selection requests is kept, as one that answers by drawing: else it would be
        // asked by exposures again until it refused once more.
        if (idle && ((program.sign != Sign::drawn && !program.refuses) || programs.size() > keptPrograms)) {
            stopWatching(program);
            dropPings(it->first);
            it = programs.erase(it);
        } else {
            ++it;
        }
    }
    hearEvents();
}

ReaderWatch::TimePoint ReaderWatch::giveUpAt(unsigned long reader, TimePoint since) const {
    const Program* program = find(reader);
    std::chrono::milliseconds patience = responseWait;
    if (program && program->sign == Sign::drawn && program->read < program->typed) {
        // It draws its answer only once it has read every key before it, and shows nothing meanwhile.
        patience += static_cast<std::chrono::milliseconds::rep>(program->typed - program->read) * perKey;
    }
    return std::max(since, program ? program->heard : since) + std::min(patience, patienceAtMost);
}

ReaderWatch::TimePoint ReaderWatch::heard(unsigned long reader) const {
    const Program* program = find(reader);
    return program ? program->heard : TimePoint{};
}

std::vector<HelperRecord::Asked> ReaderWatch::listed() const {
    std::vector<HelperRecord::Asked> all;
    for (const auto& [reader, program] : programs) {
        if (program.chain && all.size() < listedPrograms) {
            if (ExposureChain::Listed listed = program.chain->listed(); !listed.empty()) {
                all.push_back({reader, std::move(listed.sent), static_cast<std::uint32_t>(listed.planned)});
            }
        }
    }
    for (const HelperRecord::Asked& asked : inheritedAsked) {
        const auto same = std::find_if(all.begin(), all.end(), [&](const HelperRecord::Asked& listed) {
            return listed.program == asked.program;
        });
        if (same != all.end()) {
            same->sent.insert(same->sent.end(), asked.sent.begin(), asked.sent.end());
        } else if (all.size() < listedPrograms) {
            all.push_back(asked);
        }
    }
    return all;
}

void ReaderWatch::setOthers(const std::vector<HelperRecord::Entry>& entries,
                            std::vector<HelperRecord::Asked> inherited) {
    others.clear();
    auto count = [&](const HelperRecord::Asked& asked) {
        Listed& listed = others[asked.program];
        listed.sent.insert(listed.sent.end(), asked.sent.begin(), asked.sent.end());
        listed.planned += std::min<std::uint32_t>(asked.planned, ExposureChain::maxSteps);
    };
    for (const HelperRecord::Entry& entry : entries) {
        std::for_each(entry.state.asked.begin(), entry.state.asked.end(), count);
    }
    std::for_each(inherited.begin(), inherited.end(), count);
    inheritedAsked = std::move(inherited);
    changed();
}

std::vector<std::uint32_t> ReaderWatch::stillWaiting(XConnection& x, const HelperRecord::Asked& asked) {
    const unsigned long window = reader(x, asked.program);
    Program* program = find(window);
    if (!program || !program->chain) {
        return {}; // gone, or not one that answers by drawing: none of them waits
    }
    std::vector<std::uint32_t> waiting;
    std::copy_if(asked.sent.begin(), asked.sent.end(), std::back_inserter(waiting),
                 [&](std::uint32_t at) { return !program->chain->handled(at); });
    if (!waiting.empty()) {
        question(window, *program);
    }
    return waiting;
}

void ReaderWatch::interruptWith(int descriptor, std::function<bool()> interrupted) {
    interruptionDescriptor = descriptor;
    interruption = std::move(interrupted);
}

bool ReaderWatch::stopRaised() const {
    return stop && stop->raised();
}

ReaderWatch::Waited ReaderWatch::waitFor(XConnection& x, const std::function<bool()>& done,
                                         const std::function<TimePoint()>& deadline, bool stoppable) {
    const bool stops = stoppable && stop;
    const bool crowds = stoppable && backlog;
    const bool interrupts = stoppable && interruption;
    while (true) {
        if (stops && stop->raised()) {
            return Waited::stopped;
        }
        if (crowds && backlog->crowded()) {
            return Waited::crowded;
        }
        if (interrupts && interruption()) {
            return Waited::interrupted;
        }
        hear();
        askTurned(x);
        if (done()) {
            return Waited::done;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto due = deadline();
        if (x.lost()) {
            return Waited::gaveUp;
        }
        if (now >= due) {
            // The deadline can come forward as the programs' state changes, as when one turns silent
            // and its settled keys may count as read: what that change made true is taken first.
            return done() ? Waited::done : Waited::gaveUp;
        }
        pollfd wanted[4] = {
            {watch && !watch->lost() ? ConnectionNumber(watch->display()) : -1, POLLIN, 0},
            {stops ? stop->descriptor() : -1, POLLIN, 0},
            {crowds ? backlog->descriptor() : -1, POLLIN, 0},
            {interrupts ? interruptionDescriptor : -1, POLLIN, 0},
        };
        const auto until = std::min(due, now + pollEvery);
        poll(wanted, 4, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    }
}

} // namespace vld
