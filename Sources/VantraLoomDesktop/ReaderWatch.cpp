#include "ReaderWatch.h"

#include "Backlog.h"
#include "ShownPixels.h"
#include "StopNotice.h"
#include "XConnection.h"

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <poll.h>
#include <random>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xdamage.h>

namespace vld {
namespace {

// How often a wait looks again: exposures wait for their pixels to be watched long enough, and
// programs that cannot tell are looked at.
constexpr std::chrono::milliseconds pollEvery{2};
// How long a pixel is watched before its drawing counts as an answer: one that a program draws of
// its own accord (a busy terminal's output, a clock) shows up meanwhile.
constexpr std::chrono::milliseconds watchFirst{20};
// How long a pixel a program drew of its own accord is not asked about: one it draws again and again
// (a clock, a blinking cursor, output) stays out, one it redrew once (a window raised) comes back.
constexpr std::chrono::seconds doubtFor{3};
// How long a program may go on redrawing after it read keys or answered an exposure (Tk recounts
// the heights of the lines typed and scrolls after a pause): what it draws meanwhile is taken to
// follow from those, not from a clock or an animation of its own.
constexpr std::chrono::milliseconds aftermath{500};
// How long a text waits, as it ends, for the program it typed into to answer what it was asked, so
// that what that program has read is known to the next text.
constexpr std::chrono::milliseconds finishWithin{100};
// How often a wait looks at the processes of programs that cannot tell.
constexpr std::chrono::milliseconds lookEvery{10};
// Programs kept in mind while none of them awaits anything.
constexpr std::size_t keptPrograms = 64;
// How long the drawing of a program is watched after it was last typed into: the next text into it
// need not wait to trust its pixels.
constexpr std::chrono::seconds watchedAfterTyping{30};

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
    : clock(std::move(clock)), settle(settle), display(std::move(display)), stop(stop), backlog(backlog) {
    std::random_device random;
    pingBase = random();
}

ReaderWatch::~ReaderWatch() = default;

void ReaderWatch::reset() {
    if (watch && !watch->lost()) {
        for (auto& [reader, program] : programs) {
            stopWatchingDrawing(program);
        }
    }
    programs.clear();
    pingsOut.clear();
    server.reset();
}

void ReaderWatch::setToken(std::uint64_t value) {
    token = value;
}

void ReaderWatch::allowExposures(bool allowed) {
    exposuresAllowed = allowed;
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
    arrival = std::make_unique<QSocketNotifier>(ConnectionNumber(watch->display()), QSocketNotifier::Read);
    QObject::connect(arrival.get(), &QSocketNotifier::activated, arrival.get(), [this] {
        hear();
        // The socket of a server that went away stays readable for good: watching it would wake the
        // helper again at once, for ever. The next text opens a new watch.
        if (watch->lost()) {
            arrival->setEnabled(false);
        }
    });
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

unsigned long ReaderWatch::focused(XConnection& x) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(x.display(), &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == x.root()) {
        // Keys go to the window under the pointer: nothing tells which program that is.
        if (!find(0)) {
            programs[0].id = ++programIds;
        }
        return 0;
    }
    return classify(x, focus);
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
    // The focus may be on a window inside the one that speaks for the program; the window manager's
    // frame around a top-level window is not the program's.
    Window pingable = None, top = None, below = window;
    for (Window at = window; at != None && at != x.root();) {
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
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned childCount = 0;
        if (!XQueryTree(dpy, at, &root, &parent, &children, &childCount)) {
            break;
        }
        if (children) {
            XFree(children);
        }
        below = at;
        at = parent;
    }
    if (!top) {
        top = below;
    }
    const unsigned long reader = pingable != None && watching ? pingable : top;
    if (find(reader)) {
        return reader;
    }
    Program program;
    program.id = ++programIds;
    program.top = top;
    program.sign = reader == pingable ? Sign::answers : damageEvent >= 0 ? Sign::drawn : Sign::time;
    if (watching) {
        // Its window's end is heard, and whatever else covers or moves it.
        watch->takeError();
        XSelectInput(watch->display(), reader,
                     StructureNotifyMask | (program.sign == Sign::drawn ? VisibilityChangeMask : 0));
        if (watch->takeError() != 0) {
            return reader; // gone already: nothing reads there any more
        }
    }
    programs[reader] = std::move(program);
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

bool ReaderWatch::canTell(unsigned long reader) const {
    const Program* program = find(reader);
    if (!program) {
        return false;
    }
    if (program->sign == Sign::answers) {
        return true;
    }
    // A program answers each exposure, as long as some pixel of it shows that it draws only when asked,
    // unless it has never answered one in all the time a program may take.
    const TimePoint now = std::chrono::steady_clock::now();
    const bool silent = !program->answers && program->exposure && program->exposure->started &&
                        now - program->exposure->since >= responseWait;
    return program->sign == Sign::drawn && !silent && (!program->pixelsKnown || undoubted(*program, now));
}

void ReaderWatch::typed(unsigned long reader, quint64 press, std::chrono::milliseconds at) {
    Program* program = find(reader);
    if (!program) {
        return; // gone: nothing reads it
    }
    program->typed = std::max(program->typed, press);
    program->typedAt = std::max(program->typedAt, at);
    program->lastTyped = std::chrono::steady_clock::now();
}

bool ReaderWatch::hasRead(unsigned long reader, std::uint64_t id, quint64 press,
                          std::chrono::milliseconds at) const {
    if (!press) {
        return true;
    }
    const Program* program = find(reader);
    if (!program || program->id != id) {
        return true; // gone, or forgotten once it had read everything
    }
    if (program->read >= press) {
        return true;
    }
    if (canTell(reader)) {
        return false;
    }
    return clock() >= at + settle && !program->held;
}

bool ReaderWatch::caughtUp(unsigned long reader) const {
    const Program* program = find(reader);
    return !program || hasRead(reader, program->id, program->typed, program->typedAt);
}

std::chrono::milliseconds ReaderWatch::settledAt(unsigned long reader) const {
    const Program* program = find(reader);
    return program ? program->typedAt + settle : std::chrono::milliseconds(0);
}

bool ReaderWatch::held(unsigned long reader) const {
    const Program* program = find(reader);
    return program && program->held;
}

void ReaderWatch::askAlong(XConnection& x, unsigned long reader, quint64 every) {
    Program* program = find(reader);
    if (program && program->sign == Sign::answers && program->typed - program->asked >= every) {
        ping(x, reader, *program);
    }
}

void ReaderWatch::ask(XConnection& x) {
    for (auto& [reader, program] : programs) {
        if (caughtUp(reader)) {
            continue;
        }
        if (program.sign == Sign::answers && program.asked < program.typed) {
            ping(x, reader, program);
        } else if (program.sign == Sign::drawn && !program.exposure && program.read < program.typed &&
                   mayAsk(program)) {
            expose(program);
        }
    }
    hear();
}

void ReaderWatch::greet(unsigned long reader) {
    Program* program = find(reader);
    if (!program || program->sign != Sign::drawn || !watch || watch->lost()) {
        return;
    }
    watchDrawing(*program);
    if (!program->answers && !program->exposure && mayAsk(*program)) {
        expose(*program);
    }
    advance();
}

void ReaderWatch::finishExposures(XConnection& x, unsigned long reader) {
    auto going = [this, reader] {
        const Program* program = find(reader);
        if (!program || !program->exposure || !canExpose(*program) ||
            (!program->answers && !canTell(reader))) {
            return false;
        }
        return program->exposure->awaiting || undoubted(*program, std::chrono::steady_clock::now());
    };
    const TimePoint limit = std::chrono::steady_clock::now() + watchFirst + finishWithin;
    waitFor(
        x, [&] { return !going(); }, [&] { return limit; }, true);
}

bool ReaderWatch::undoubted(const Program& program, TimePoint now) {
    return std::any_of(program.pixels.begin(), program.pixels.end(),
                       [now](const Pixel& pixel) { return !pixel.doubtful(now); });
}

void ReaderWatch::dropPings(unsigned long reader) {
    std::erase_if(pingsOut, [reader](const auto& out) { return out.second.reader == reader; });
}

bool ReaderWatch::mayAsk(const Program& program) const {
    return exposuresAllowed && canExpose(program);
}

bool ReaderWatch::canExpose(const Program& program) const {
    return program.sign == Sign::drawn && watch && !watch->lost() && damageEvent >= 0;
}

void ReaderWatch::watchDrawing(Program& program) {
    if (program.damage || !watch || watch->lost() || damageEvent < 0) {
        return;
    }
    Display* dpy = watch->display();
    // The report of what the window shows as the watch begins answers nothing.
    program.damageSerial = NextRequest(dpy);
    program.damage = XDamageCreate(dpy, program.top, XDamageReportRawRectangles);
    XFlush(dpy);
    // It may have been shown just before, and have still to draw what shows.
    program.exposed = 1;
    const TimePoint now = std::chrono::steady_clock::now();
    for (Pixel& pixel : program.pixels) {
        pixel.watchedSince = now;
    }
}

void ReaderWatch::stopWatchingDrawing(Program& program) {
    if (!program.damage) {
        return;
    }
    if (watch && !watch->lost()) {
        XDamageDestroy(watch->display(), program.damage);
        XFlush(watch->display());
        watch->takeError(); // the window may be gone, and its watch with it
    }
    program.damage = 0;
}

void ReaderWatch::findPixels(Program& program) {
    program.pixelsKnown = true;
    const TimePoint now = std::chrono::steady_clock::now();
    watch->takeError();
    std::vector<Pixel> found;
    for (const ShownPixel& shown : shownPixels(watch->display(), program.top)) {
        Pixel pixel{shown.x, shown.y, shown.window, shown.windowX, shown.windowY, now};
        // A pixel known before keeps how long it has been watched, and what was seen of it.
        for (const Pixel& known : program.pixels) {
            if (known.x == pixel.x && known.y == pixel.y) {
                pixel.watchedSince = known.watchedSince;
                pixel.doubtfulUntil = known.doubtfulUntil;
            }
        }
        found.push_back(pixel);
    }
    watch->takeError();
    program.pixels = std::move(found);
}

void ReaderWatch::expose(Program& program) {
    watchDrawing(program);
    Exposure exposure;
    exposure.before = program.unsure.size();
    exposure.needed = static_cast<int>(exposure.before) + program.exposed + 1;
    program.exposed = 0;
    // Every exposure it may take is told to other helpers before the first is sent: whoever asks the
    // program next counts them all, sent or still to be sent, whether this helper holds the display's
    // lock then or not.
    for (int step = 0; step < exposure.needed; ++step) {
        exposure.questions.push_back(token + ++questions);
    }
    program.exposure = exposure;
    changed();
    sendExposure(program);
}

bool ReaderWatch::sendExposure(Program& program, bool again) {
    Exposure& exposure = *program.exposure;
    // An exposure sent again was not told to other helpers: only while they cannot ask.
    const bool may = again ? exposure.awaiting && mayAsk(program)
                           : !exposure.awaiting && exposure.steps < exposure.needed && canExpose(program);
    if (!may) {
        return false;
    }
    if (!program.pixelsKnown) {
        findPixels(program);
    }
    const TimePoint now = std::chrono::steady_clock::now();
    std::vector<Pixel> asked;
    std::optional<TimePoint> ripe;
    for (const Pixel& pixel : program.pixels) {
        const bool askedAlready =
            std::any_of(exposure.pixels.begin(), exposure.pixels.end(), [&](const Pixel& other) {
                return again && other.x == pixel.x && other.y == pixel.y;
            });
        if (pixel.doubtful(now) || askedAlready) {
            continue;
        }
        if (now - pixel.watchedSince >= watchFirst) {
            asked.push_back(pixel);
        } else {
            ripe = std::min(ripe.value_or(pixel.watchedSince + watchFirst), pixel.watchedSince + watchFirst);
        }
    }
    if (asked.empty()) {
        // Its pixels are still watched (it is sent once they have been long enough), or none shows.
        if (ripe) {
            lookAgainAt(*ripe);
        }
        return false;
    }
    Display* dpy = watch->display();
    if (!exposure.started) {
        exposure.started = true;
        exposure.covers = program.typed;
        exposure.since = now;
    }
    // One exposure per pixel, those of one window counted down to the last, as the server sends them.
    for (Pixel& pixel : asked) {
        int following = 0;
        for (const Pixel& other : asked) {
            following += other.window == pixel.window && &other > &pixel;
        }
        XEvent event{};
        event.xexpose.type = Expose;
        event.xexpose.window = pixel.window;
        event.xexpose.x = pixel.windowX;
        event.xexpose.y = pixel.windowY;
        event.xexpose.width = 1;
        event.xexpose.height = 1;
        event.xexpose.count = following;
        pixel.serial = NextRequest(dpy);
        XSendEvent(dpy, pixel.window, False, ExposureMask, &event);
    }
    XFlush(dpy);
    // Sent again, the drawing of either answers: both were sent after the presses it covers.
    if (again) {
        exposure.questions.push_back(token + ++questions);
        changed();
    } else {
        exposure.pixels.clear();
        ++exposure.steps;
    }
    exposure.pixels.insert(exposure.pixels.end(), asked.begin(), asked.end());
    exposure.awaiting = true;
    return true;
}

void ReaderWatch::damaged(Program& program, int x, int y, int width, int height, unsigned long serial) {
    if (serial <= program.damageSerial) {
        return;
    }
    auto drawn = [&](const Pixel& pixel) {
        return pixel.x >= x && pixel.x < x + width && pixel.y >= y && pixel.y < y + height;
    };
    const TimePoint now = std::chrono::steady_clock::now();
    if (program.exposure && program.exposure->awaiting) {
        for (const Pixel& pixel : program.exposure->pixels) {
            // Drawn after it was exposed: in answer to that exposure or one before it.
            if (drawn(pixel) && serial >= pixel.serial) {
                answered(program);
                return;
            }
        }
    }
    // Drawn when nothing of this helper asked it to, with every key typed into it read and redrawn:
    // of the program's own accord, or late for an exposure of another helper or of the server. Either
    // would pass for an answer: the pixel is left out for a while. (What it draws while it reads keys,
    // and a while after, follows from them: a character shown, a line scrolled.)
    if (!program.exposure && program.read >= program.typed &&
        now - std::max(program.lastAnswer, program.lastTyped) > aftermath) {
        for (Pixel& pixel : program.pixels) {
            if (drawn(pixel)) {
                pixel.doubtfulUntil = now + doubtFor;
            }
        }
    }
}

void ReaderWatch::answered(Program& program) {
    Exposure& exposure = *program.exposure;
    const TimePoint now = std::chrono::steady_clock::now();
    ++exposure.seen;
    exposure.awaiting = false;
    program.heard = now;
    program.lastAnswer = now;
    if (exposure.seen < exposure.needed) {
        // Another drawing is awaited, of an exposure sent after this one.
        sendExposure(program);
        return;
    }
    program.read = std::max(program.read, exposure.covers);
    program.answers = true;
    // Those that may still be on their way: the exposures of this chain but its first, and any of
    // other helpers heard of meanwhile (sent after it).
    std::vector<std::uint64_t> unsure(exposure.questions.begin() + 1, exposure.questions.end());
    unsure.insert(unsure.end(), program.unsure.begin() + static_cast<std::ptrdiff_t>(exposure.before),
                  program.unsure.end());
    program.unsure = std::move(unsure);
    program.exposure.reset();
    changed();
    // Keys typed since it was sent are asked about at once where this helper may ask.
    if (program.read < program.typed && mayAsk(program)) {
        expose(program);
    }
}

void ReaderWatch::advance() {
    for (auto& [reader, program] : programs) {
        if (program.exposure && program.sign == Sign::drawn) {
            // The next exposure of a chain, or the awaited one again where what shows of the window
            // changed: its pixels may no longer show.
            sendExposure(program, program.exposure->awaiting && !program.pixelsKnown);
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

void ReaderWatch::ping(XConnection& x, unsigned long reader, Program& program) {
    if (!watchConnection()) {
        return;
    }
    Display* dpy = x.display();
    program.asked = program.typed;
    if (!listening) {
        // Toolkits send their answers with either of these masks (Qt: structure, GTK: substructure).
        XSelectInput(watch->display(), watch->root(), StructureNotifyMask | SubstructureNotifyMask);
        XSync(watch->display(), False);
        listening = true;
    }
    // Numbered from a random start: several helpers may ask one program, and each hears its own.
    const std::uint32_t id = pingBase + ++pings;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = reader;
    event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "_NET_WM_PING", False));
    event.xclient.data.l[1] = static_cast<long>(id);
    event.xclient.data.l[2] = static_cast<long>(reader);
    x.takeError();
    XSendEvent(dpy, reader, False, NoEventMask, &event);
    if (x.takeError() == BadWindow) {
        // The program's window is gone: nothing more will read what was typed into it.
        forget(reader);
        return;
    }
    pingsOut[id] = {reader, program.typed, std::chrono::steady_clock::now()};
}

void ReaderWatch::hear() {
    hearEvents();
    advance();
    lookAtHolds();
}

void ReaderWatch::hearEvents() {
    if (!watch || watch->lost()) {
        return;
    }
    Display* dpy = watch->display();
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
    while (!watch->lost() && XPending(dpy)) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (damageEvent >= 0 && event.type == damageEvent + XDamageNotify) {
            const auto& report = reinterpret_cast<const XDamageNotifyEvent&>(event);
            for (auto& [reader, program] : programs) {
                if (program.damage == report.damage) {
                    damaged(program, report.area.x, report.area.y, report.area.width, report.area.height,
                            report.serial);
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
                if (program.top == event.xany.window) {
                    program.pixelsKnown = false;
                    program.exposed = std::min(program.exposed + 1, 2);
                }
            }
            break;
        case ClientMessage: {
            if (event.xclient.message_type != protocols ||
                event.xclient.data.l[0] != static_cast<long>(ping)) {
                break;
            }
            const auto answered =
                pingsOut.find(static_cast<long>(static_cast<std::uint32_t>(event.xclient.data.l[1])));
            if (answered == pingsOut.end()) {
                break;
            }
            // A program answers in turn: its earlier pings are answered with this one.
            const unsigned long reader = answered->second.reader;
            if (Program* program = find(reader)) {
                program->read = std::max(program->read, answered->second.typed);
                program->heard = std::chrono::steady_clock::now();
            }
            const std::uint32_t latest = static_cast<std::uint32_t>(answered->first) - pingBase;
            std::erase_if(pingsOut, [&](const auto& out) {
                return out.second.reader == reader &&
                       static_cast<std::uint32_t>(out.first) - pingBase <= latest;
            });
            changed();
            break;
        }
        default:
            break;
        }
    }
    if (listening && pingsOut.empty() && !watch->lost()) {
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
    Display* dpy = watch->display();
    for (auto& [reader, program] : programs) {
        if (!reader || canTell(reader) || program.read >= program.typed) {
            program.held = false;
            continue;
        }
        if (!server) {
            // The process ids the server gives are ours to look up only where it runs on this machine
            // and sees this process as itself.
            std::optional<std::string> name = LocalClient::serverName(ConnectionNumber(dpy));
            if (name && (!tellsProcesses(dpy) || clientProcess(dpy, XAllocID(dpy)) != getpid())) {
                name.reset();
            }
            server = name;
        }
        if (!*server) {
            return;
        }
        if (!program.clientKnown) {
            program.clientKnown = true;
            watch->takeError();
            const pid_t pid = clientProcess(dpy, program.top);
            watch->takeError();
            program.client = pid ? LocalClient::find(pid, **server) : std::nullopt;
        }
        if (program.client) {
            const LocalClient::Look look = program.client->look();
            program.held = !look.gone && (look.stopped || look.unread);
        }
    }
}

void ReaderWatch::prune() {
    for (auto it = programs.begin(); it != programs.end();) {
        Program& program = it->second;
        const bool idle = caughtUp(it->first) && !program.exposure && program.unsure.empty();
        if (idle && program.sign == Sign::drawn &&
            std::chrono::steady_clock::now() - program.lastTyped > watchedAfterTyping) {
            // What it answers is kept in mind; its drawing is watched again at the next text into it.
            stopWatchingDrawing(program);
        }
        if (idle && (program.sign != Sign::drawn || programs.size() > keptPrograms)) {
            stopWatchingDrawing(program);
            dropPings(it->first);
            it = programs.erase(it);
        } else {
            ++it;
        }
    }
    hearEvents();
}

ReaderWatch::TimePoint ReaderWatch::heard(unsigned long reader) const {
    const Program* program = find(reader);
    return program ? program->heard : TimePoint{};
}

std::optional<ReaderWatch::TimePoint>
ReaderWatch::answersDueFromOthers(unsigned long reader, std::chrono::milliseconds grace) const {
    std::optional<TimePoint> due;
    for (const auto& [id, out] : pingsOut) {
        if (out.reader != reader) {
            due = std::max(due.value_or(out.sent), out.sent + grace);
        }
    }
    for (const auto& [other, program] : programs) {
        if (other != reader && program.exposure) {
            // An exposure still to be sent is as good as sent now.
            const TimePoint since = std::max(program.exposure->started ? program.exposure->since
                                                                       : std::chrono::steady_clock::now(),
                                             program.heard);
            due = std::max(due.value_or(since), since + grace);
        }
    }
    return due;
}

std::vector<HelperRecord::Unanswered> ReaderWatch::unanswered() const {
    std::vector<HelperRecord::Unanswered> all;
    for (const auto& [reader, program] : programs) {
        HelperRecord::Unanswered entry{reader, program.unsure};
        if (program.exposure) {
            entry.questions.insert(entry.questions.end(), program.exposure->questions.begin(),
                                   program.exposure->questions.end());
        }
        if (!entry.questions.empty()) {
            all.push_back(std::move(entry));
        }
    }
    return all;
}

void ReaderWatch::takeUnanswered(XConnection& x, const std::vector<HelperRecord::Unanswered>& others) {
    for (const HelperRecord::Unanswered& other : others) {
        Program* program = find(reader(x, other.program));
        if (!program || program->sign != Sign::drawn) {
            continue;
        }
        for (const std::uint64_t question : other.questions) {
            if (program->absorbed.insert(question).second) {
                program->unsure.push_back(question);
            }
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
        hear();
        if (done()) {
            return Waited::done;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto until = std::min(deadline(), now + pollEvery);
        if (now >= deadline() || x.lost()) {
            return Waited::gaveUp;
        }
        pollfd wanted[3] = {
            {watch && !watch->lost() ? ConnectionNumber(watch->display()) : -1, POLLIN, 0},
            {stops ? stop->descriptor() : -1, POLLIN, 0},
            {crowds ? backlog->descriptor() : -1, POLLIN, 0},
        };
        poll(wanted, 3, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    }
}

} // namespace vld
