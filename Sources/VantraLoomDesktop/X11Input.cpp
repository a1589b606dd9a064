#include "X11Input.h"

#include "DesktopFailure.h"
#include "DesktopGeometry.h"
#include "DisplayLock.h"
#include "FocusGuard.h"
#include "HeldKeys.h"
#include "KeyProbe.h"
#include "KeyTable.h"
#include "KeyboardLift.h"
#include "LocalClient.h"
#include "NumericChecks.h"
#include "SessionBus.h"
#include "StopNotice.h"
#include "XConnection.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <map>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vld {
namespace {

constexpr qsizetype maxTextBytes = 16384;
constexpr int wheelStep = 40;

// Wire buttons 0, 1, 2 are left, right and middle: X buttons 1, 3, 2.
unsigned xButton(int button) {
    return button == 1 ? 3 : button == 2 ? 2 : 1;
}

// The desktop's own overview of its windows and workspaces, where it offers a call for one (GNOME
// Shell, KWin). Whether it opened is not known here: a desktop without one simply shows nothing.
// Neither is started for the call.
void showOverview() {
    SessionBus bus;
    if (!bus.setBoolean("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "OverviewActive", true,
                        SessionBus::Start::never)) {
        bus.callWithText("org.kde.kglobalaccel", "/component/kwin", "org.kde.kglobalaccel.Component",
                         "invokeShortcut", "Overview", SessionBus::Start::never);
    }
}

// The symbol X programs expect for a code point: Return and Tab for a line break and a tab; below
// U+0100 the Latin-1 symbol, equal to the code point (plain Xlib programs turn the Unicode symbol of
// such a character into a Latin-1 byte, whatever the locale); above, the Unicode one.
unsigned long keysymFor(char32_t codePoint) {
    if (codePoint == '\n') {
        return XK_Return;
    }
    if (codePoint == '\t') {
        return XK_Tab;
    }
    if ((codePoint >= 0x20 && codePoint <= 0x7e) || (codePoint >= 0xa0 && codePoint <= 0xff)) {
        return codePoint;
    }
    return 0x01000000 + codePoint;
}

// Of the exposures ended helpers left that may still wait, only the newest `ExposureChain::maxSteps` of
// each program stay: a question counts no more waiting before it, and a program handles the older ones
// first, so they change no count. Helpers killed one after another, none living to tidy up after an
// answer, would otherwise pile them up.
void keepNewest(std::vector<HelperRecord::Entry>& others) {
    std::map<unsigned long, std::vector<std::uint32_t>> sent; // by program
    for (const HelperRecord::Entry& entry : others) {
        for (const HelperRecord::Asked& asked : entry.state.asked) {
            if (!entry.running) {
                sent[asked.program].insert(sent[asked.program].end(), asked.sent.begin(), asked.sent.end());
            }
        }
    }
    struct Cut {
        std::uint32_t oldestKept;
        std::size_t alsoDropped; // of those sent at `oldestKept`
    };
    std::map<unsigned long, Cut> cuts;
    for (auto& [program, times] : sent) {
        if (times.size() > ExposureChain::maxSteps) {
            std::sort(times.begin(), times.end(), ExposureChain::before);
            const std::size_t dropped = times.size() - ExposureChain::maxSteps;
            const std::uint32_t oldestKept = times[dropped];
            const auto earlier = std::count_if(times.begin(), times.end(), [&](std::uint32_t at) {
                return ExposureChain::before(at, oldestKept);
            });
            cuts[program] = {oldestKept, dropped - static_cast<std::size_t>(earlier)};
        }
    }
    for (HelperRecord::Entry& entry : others) {
        if (entry.running) {
            continue;
        }
        for (HelperRecord::Asked& asked : entry.state.asked) {
            if (const auto cut = cuts.find(asked.program); cut != cuts.end()) {
                std::erase_if(asked.sent, [&](std::uint32_t at) {
                    Cut& c = cut->second;
                    const bool dropped =
                        ExposureChain::before(at, c.oldestKept) || (at == c.oldestKept && c.alsoDropped > 0);
                    c.alsoDropped -= at == c.oldestKept && dropped ? 1 : 0;
                    return dropped;
                });
            }
        }
        std::erase_if(entry.state.asked, [](const HelperRecord::Asked& asked) { return asked.sent.empty(); });
    }
}

// The user-perceived characters that lie wholly within the first `units` UTF-16 units of `text`.
qsizetype wholeCharacters(const QString& text, qsizetype units) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    for (qsizetype at = finder.toNextBoundary(); at > 0 && at <= units; at = finder.toNextBoundary()) {
        ++count;
    }
    return count;
}

// Whether the window manager gives the focus to the program of the top-level window `top` (its
// frame, or the program's own window where none frames it) as it is clicked: it does unless the
// program's hints say it takes no input and it asks for none (WM_TAKE_FOCUS).
bool takesFocus(Display* dpy, Window top) {
    const Atom state = XInternAtom(dpy, "WM_STATE", False);
    // The program's window: the first with a window manager's state, from `top` down.
    Window program = None;
    std::vector<Window> looked{top};
    for (std::size_t at = 0; at < looked.size() && at < 64 && program == None; ++at) {
        if (hasProperty(dpy, looked[at], state)) {
            program = looked[at];
            break;
        }
        Window root = None, parent = None, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(dpy, looked[at], &root, &parent, &children, &count) && children) {
            looked.insert(looked.end(), children, children + count);
            XFree(children);
        }
    }
    if (program == None) {
        return true;
    }
    bool input = true;
    if (XWMHints* hints = XGetWMHints(dpy, program)) {
        input = !(hints->flags & InputHint) || hints->input;
        XFree(hints);
    }
    if (input) {
        return true;
    }
    Atom* protocols = nullptr;
    int count = 0;
    bool asks = false;
    if (XGetWMProtocols(dpy, program, &protocols, &count) && protocols) {
        const Atom takeFocus = XInternAtom(dpy, "WM_TAKE_FOCUS", False);
        asks = std::find(protocols, protocols + count, takeFocus) != protocols + count;
        XFree(protocols);
    }
    return asks;
}

// Why a text stopped before its end.
enum class Refusal {
    notResponding,
    noSign,
    heldElsewhere,
    heldNoSign,
    noKey,
    gaveWay,
    busy,
    focusLeft,
    noFocus,
    noWindow,
    layoutChanged,
    keysHeld,
    keyboardGrabbed
};

// A wait cut short: by a stop, or by requests piling up behind the text.
void endWait(ReaderWatch::Waited waited) {
    if (waited == ReaderWatch::Waited::stopped) {
        throw DesktopStopped();
    }
    if (waited == ReaderWatch::Waited::crowded) {
        throw Refusal::gaveWay;
    }
    if (waited == ReaderWatch::Waited::interrupted) {
        throw Refusal::focusLeft;
    }
}

// Whether the modifier keys held now are other than `heldMods`, Shift and Lock aside: a key pressed
// or let go since. A window switcher holds the keyboard while the person holds the modifier of its
// shortcut, and none holds Shift alone (a Shift held with its Alt is passed over with the Alt): a
// Shift only changes what the keys type, which the text lifts as it begins.
bool modifiersOtherThan(Display* dpy, unsigned heldMods) {
    constexpr unsigned levelOnly = ShiftMask | LockMask;
    XkbStateRec state{};
    return XkbGetState(dpy, XkbUseCoreKbd, &state) == Success &&
           (state.base_mods & ~levelOnly) != (heldMods & ~levelOnly);
}

// A stop between two waits. A long text types round after round of keys that wait for nothing, for
// seconds on a loaded machine: it ends at the next round, as at a wait, not once its keys run out.
void endIfStopped(const ReaderWatch& watch) {
    if (watch.stopRaised()) {
        throw DesktopStopped();
    }
}

// The groups the keyboard has now, the person's and those lent: what a layout switch steps through.
int keyboardGroups(Display* dpy) {
    int all = LentKeys::groups;
    if (XkbDescPtr xkb = XkbGetMap(dpy, 0, XkbUseCoreKbd)) {
        if (XkbGetControls(dpy, XkbGroupsWrapMask, xkb) == Success && xkb->ctrls) {
            all = xkb->ctrls->num_groups;
        }
        XkbFreeKeyboard(xkb, 0, True);
    }
    return all;
}

// Where the person's layout `own` of `ownGroups` goes as the locked group goes from `from` to `to`
// among `all`: as many steps along their own, the shorter way round.
int stepAlong(int own, int from, int to, int all, int ownGroups) {
    all = std::max({all, from + 1, to + 1});
    const int forward = ((to - from) % all + all) % all;
    const int steps = forward <= all - forward ? forward : forward - all;
    return ((own + steps) % ownGroups + ownGroups) % ownGroups;
}

} // namespace

X11Input::X11Input(Clock clock, std::chrono::milliseconds settle, std::string display, const StopNotice* stop,
                   const Backlog* backlog)
    : clock(clock ? std::move(clock) : Clock([] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now().time_since_epoch());
      })),
      display(display), stop(stop), watch(this->clock, settle, display, stop, backlog), lent(watch),
      later(std::make_unique<QTimer>()) {
    later->setSingleShot(true);
    QObject::connect(later.get(), &QTimer::timeout, later.get(), [this] { betweenTexts(); });
}

X11Input::~X11Input() {
    giveBack();
}

bool X11Input::leftBetweenTexts() const {
    return lent.beyondOwnGroups() || watch.unasked();
}

void X11Input::betweenTexts() {
    if (typing || !x || x->lost() || !leftBetweenTexts()) {
        return;
    }
    // What programs that cannot tell were typed into the settle ago counts as read.
    watch.assumeRead();
    if (lock->tryTake()) {
        // A program that answered a question after its text ended is asked about the keys typed since:
        // the next text need not wait for it then. Questions begin under the lock alone.
        if (watch.unasked()) {
            watch.allowExposures(true);
            watch.ask(*x);
            watch.allowExposures(false);
        }
        lent.trim(x->display(), record->others());
        writeKeys();
        XSync(x->display(), False);
        writeRecord();
        lock->release();
    }
    // Keys into programs that cannot tell settle, pixels doubted are trusted again, and another
    // helper's text ends, within a while: they are looked at again for that long. Answers of the
    // programs start it anew.
    if (leftBetweenTexts() && ++tries < maxTries) {
        later->start(watch.settle());
    }
}

void X11Input::listenForSwitches() {
    Display* dpy = x->display();
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    groupHeard.reset();
    switchedTo.reset();
    xkbEvent = -1;
    if (!XkbQueryExtension(dpy, &opcode, &xkbEvent, &error, &major, &minor) ||
        !XkbSelectEventDetails(dpy, XkbUseCoreKbd, XkbStateNotify, XkbGroupLockMask, XkbGroupLockMask)) {
        xkbEvent = -1;
        return;
    }
    // The server tells a change once for each keyboard device, and the device a key came from has a
    // state of its own: the core keyboard's is the one that types.
    coreKeyboard = -1;
    if (XkbDeviceInfoPtr device = XkbGetDeviceInfo(dpy, 0, XkbUseCoreKbd, 0, 0)) {
        coreKeyboard = device->device_spec;
        XkbFreeDeviceInfo(device, XkbXI_AllDeviceFeaturesMask, True);
    }
    if (XkbStateRec state{}; XkbGetState(dpy, XkbUseCoreKbd, &state) == Success) {
        groupHeard = state.locked_group;
    }
    switches = std::make_unique<QSocketNotifier>(ConnectionNumber(dpy), QSocketNotifier::Read);
    QObject::connect(switches.get(), &QSocketNotifier::activated, switches.get(), [this] {
        if (x->lost()) {
            switches->setEnabled(false); // readable for good; a new connection listens anew
            return;
        }
        XPending(x->display());
        followSwitches();
    });
    // Round trips read the notices into Xlib's queue, of which the notifier tells nothing.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, switches.get(), [this] {
            if (!x->lost() && XQLength(x->display()) > 0) {
                followSwitches();
            }
        });
    }
}

void X11Input::hearSwitches() {
    if (xkbEvent < 0 || !x || x->lost()) {
        return;
    }
    Display* dpy = x->display();
    const int own = std::max(1, lent.ownGroupCount());
    std::optional<int> all;
    XEvent event;
    // Nothing else on this connection reads its events: those of other kinds (the server's notice of
    // each keymap change, sent to every client) go too, or the queue would grow with every text. What
    // tells that keys may leave a text's window is heard first.
    while (XQLength(dpy) > 0) {
        XNextEvent(dpy, &event);
        if (guard) {
            guard->hear(event);
        }
        if (heldKeys) {
            heldKeys->hear(event);
        }
        if (dialogs) {
            dialogs->hear(event);
        }
        const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
        if (event.type != xkbEvent || xkb.any.xkb_type != XkbStateNotify ||
            (coreKeyboard >= 0 && static_cast<int>(xkb.any.device) != coreKeyboard) ||
            !(xkb.state.changed & XkbGroupLockMask)) {
            continue;
        }
        const int group = xkb.state.locked_group;
        if (groupHeard && group != *groupHeard) {
            if ((xkb.state.req_major != 0 || !switchedTo) && group < own) {
                // Chosen by a request (a layout picked from an indicator's menu, this helper's own
                // lock), or the first heard: where it is one of the person's, it is theirs.
                switchedTo = group;
            } else if (switchedTo) {
                // A step, either way round, along the groups the keyboard has now.
                if (!all) {
                    all = keyboardGroups(dpy);
                }
                switchedTo = stepAlong(*switchedTo, *groupHeard, group, *all, own);
            }
        }
        groupHeard = group;
    }
}

void X11Input::followSwitches() {
    hearSwitches();
    // Between texts, a switch onto a group lent beyond the person's layouts goes on to the one it
    // leads to before anything reads the keys: a layout indicator never shows a layout they lack.
    if (!typing && groupHeard && *groupHeard >= lent.ownGroupCount() && lent.beyondOwnGroups()) {
        lockSwitchedTo(lent.ownGroupCount());
    }
}

std::optional<int> X11Input::lockSwitchedTo(int ownGroups) {
    Display* dpy = x->display();
    XConnection::Hold hold(*x);
    XkbStateRec state{};
    if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) {
        return std::nullopt;
    }
    hearSwitches();
    if (switchedTo && groupHeard == state.locked_group && state.locked_group >= ownGroups &&
        *switchedTo != state.locked_group) {
        XkbLockGroup(dpy, XkbUseCoreKbd, static_cast<unsigned>(*switchedTo));
        if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) {
            return std::nullopt;
        }
    }
    return state.locked_group;
}

void X11Input::giveBack() {
    if (!x || x->lost()) {
        lent.clear();
        return;
    }
    if (!lent.empty()) {
        const bool hadLock = lock->held();
        if (!lock->tryTake()) {
            return; // left for the next helper, as the record tells
        }
        lent.giveBack(x->display(), record->others());
        if (!hadLock) {
            lock->release();
        }
    }
    writeRecord();
}

XConnection* X11Input::connection() {
    if (x && x->lost()) {
        switches.reset();
        probe.reset();
        heldKeys.reset();
        dialogs.reset();
        guard.reset();
        lock.reset();
        record.reset();
        x.reset();
        lent.clear();
        watch.reset();
    }
    if (!x) {
        x = XConnection::open(display.empty() ? nullptr : display.c_str());
        if (x) {
            record = std::make_unique<HelperRecord>(*x);
            lock = std::make_unique<DisplayLock>(*x);
            guard = std::make_unique<FocusGuard>(*x);
            probe = std::make_unique<KeyProbe>(*x, display, stop);
            heldKeys = std::make_unique<HeldKeys>(*x);
            dialogs = std::make_unique<DialogWatch>(*x);
            // Whatever the watch learns of programs reading shows in the record at once: should this
            // helper end, the next one knows which keys may be given another symbol. What it tells is
            // acted on between requests.
            watch.onChange([this] {
                writeRecord();
                if (!typing && leftBetweenTexts()) {
                    tries = 0;
                    later->start(0);
                }
            });
            // Keys and buttons stay down on the server when the connection that pressed them breaks;
            // a new connection lets them go before anything else is sent.
            letGo();
            tidyUp();
            listenForSwitches();
        }
    }
    return x.get();
}

HelperRecord::State X11Input::held() const {
    HelperRecord::State state;
    for (const auto& [keycode, count] : holds) {
        state.heldKeys.push_back(keycode);
    }
    for (const int button : buttons) {
        state.heldButtons.push_back(xButton(button));
    }
    return state;
}

HelperRecord::State X11Input::state() const {
    HelperRecord::State state = held();
    state.pressing = pressing;
    state.lift = lifted;
    if (guard) {
        state.focus = guard->lease();
    }
    state.keys = lent.recorded();
    state.asked = watch.listed();
    return state;
}

void X11Input::writeRecord() {
    if (record && x && !x->lost()) {
        record->write(state());
    }
}

void X11Input::writeKeys() {
    writeRecord();
    lent.write(x->display());
}

std::set<unsigned> X11Input::heldByHelpers(const std::vector<HelperRecord::Entry>& others,
                                           std::vector<unsigned> HelperRecord::State::*list) const {
    const std::vector<unsigned> own = held().*list;
    std::set<unsigned> all(own.begin(), own.end());
    for (const HelperRecord::Entry& entry : others) {
        if (entry.running) {
            all.insert((entry.state.*list).begin(), (entry.state.*list).end());
        }
    }
    return all;
}

std::vector<HelperRecord::Entry> X11Input::tidyUp() {
    const bool hadLock = lock->held();
    if (x->lost() || !lock->tryTake()) {
        return {}; // the helper that holds it tidies up
    }
    Display* dpy = x->display();
    std::vector<HelperRecord::Entry> others = record->others();
    // Their exposures count for the questions asked meanwhile, those of ended helpers included.
    watch.setOthers(others);
    const std::set<unsigned> held = heldByHelpers(others, &HelperRecord::State::heldKeys);
    const std::set<unsigned> heldButtons = heldByHelpers(others, &HelperRecord::State::heldButtons);
    bool endedKeys = false;
    for (const HelperRecord::Entry& entry : others) {
        if (entry.running) {
            continue;
        }
        const HelperRecord::State& left = entry.state;
        endedKeys = endedKeys || !left.keys.empty();
        char down[32] = {};
        XQueryKeymap(dpy, down);
        // What it held down, and whatever its text may have pressed, goes up, but for what a running
        // helper holds too. A key another client holds is none of these, and stays down.
        std::set<unsigned> its(left.heldKeys.begin(), left.heldKeys.end());
        its.insert(left.pressing.begin(), left.pressing.end());
        for (const unsigned keycode : its) {
            if (keyDown(down, keycode) && !held.count(keycode)) {
                XTestFakeKeyEvent(dpy, keycode, False, CurrentTime);
            }
        }
        for (const unsigned button : left.heldButtons) {
            if (!heldButtons.count(button)) {
                XTestFakeButtonEvent(dpy, button, False, CurrentTime);
            }
        }
        // The focus its text set on the window its keys went to comes back, where nothing changed it
        // since.
        if (left.focus) {
            FocusGuard::putBack(*x, *left.focus);
        }
        // The locks and group it lifted for its text come back, and the keys it let go go down again
        // where a running helper holds them. One the person at the machine or another client held
        // stays up: whether they hold it still nothing tells now (a text lists a key here until it
        // has pressed it again, or left it up as its holder let go), and pressed for someone who let
        // go, it would shift every key typed after, for good.
        if (left.lift) {
            KeyboardLift::putBack(*x, *left.lift);
            for (const unsigned keycode : left.lift->released) {
                if (held.count(keycode) && !keyDown(down, keycode)) {
                    XTestFakeKeyEvent(dpy, keycode, True, CurrentTime);
                }
            }
        }
    }
    // Their lent keys become this helper's until their programs have read them, or go back now; the
    // record lists them before the ended helpers' records go.
    const bool allowed = watch.exposuresAllowed();
    watch.allowExposures(true);
    if (endedKeys) {
        std::map<unsigned long, std::pair<unsigned, bool>> ownKey;
        surveyKeys(others, ownKey);
    }
    writeRecord();
    // What is left of the ended helpers' records, and of what this helper took over from them before:
    // their exposures that may still wait in a program's queue, until a question of this helper tells
    // they were handled. This helper's record lists them from now on, and theirs go: however many
    // helpers end, one record tells what they left.
    HelperRecord::Entry earlier;
    earlier.state.asked = watch.inherited();
    others.push_back(std::move(earlier));
    for (HelperRecord::Entry& entry : others) {
        if (entry.running) {
            continue;
        }
        HelperRecord::State left;
        for (const HelperRecord::Asked& asked : entry.state.asked) {
            if (std::vector<std::uint32_t> waiting = watch.stillWaiting(*x, asked); !waiting.empty()) {
                left.asked.push_back({asked.program, std::move(waiting)});
            }
        }
        entry.state = std::move(left);
    }
    keepNewest(others);
    std::map<unsigned long, std::vector<std::uint32_t>> waiting; // by program
    for (const HelperRecord::Entry& entry : others) {
        if (!entry.running) {
            for (const HelperRecord::Asked& asked : entry.state.asked) {
                waiting[asked.program].insert(waiting[asked.program].end(), asked.sent.begin(),
                                              asked.sent.end());
            }
        }
    }
    std::vector<HelperRecord::Asked> inherited;
    for (auto& [program, sent] : waiting) {
        inherited.push_back({program, std::move(sent)});
    }
    const std::vector<HelperRecord::Entry> ended = [&] {
        std::vector<HelperRecord::Entry> gone;
        std::copy_if(others.begin(), others.end(), std::back_inserter(gone),
                     [](const HelperRecord::Entry& entry) { return !entry.running && entry.property; });
        return gone;
    }();
    std::erase_if(others, [](const HelperRecord::Entry& entry) { return !entry.running; });
    watch.setOthers(others, std::move(inherited));
    // Listed here before theirs go, should this helper end meanwhile.
    writeRecord();
    for (const HelperRecord::Entry& entry : ended) {
        record->remove(entry);
    }
    watch.allowExposures(allowed);
    XSync(dpy, False);
    if (!hadLock) {
        lock->release();
    }
    return others;
}

bool X11Input::trusted() {
    XConnection* connection = this->connection();
    return connection && connection->hasXTest();
}

void X11Input::requireTrusted() {
    if (!trusted()) {
        throw DesktopFailure("Accessibility permission is required for VantraLoom Desktop");
    }
}

void X11Input::postButton(int button, bool down) {
    XTestFakeButtonEvent(x->display(), xButton(button), down, CurrentTime);
}

void X11Input::postKey(unsigned keycode, bool down) {
    if (keycode) {
        XTestFakeKeyEvent(x->display(), keycode, down, CurrentTime);
    }
}

void X11Input::pointer(const QJsonObject& request, const DesktopGeometry& geometry) {
    requireTrusted();
    const double px = finiteNumber(request.value("x"), "x", 0, 1);
    const double py = finiteNumber(request.value("y"), "y", 0, 1);
    const QPointF point = geometry.point(px, py);
    const QString action = request.value("action").isString() ? request.value("action").toString() : "move";
    if (action != "move" && action != "down" && action != "up" && action != "click") {
        throw DesktopFailure("Invalid pointer action");
    }
    const int button = static_cast<int>(integerNumber(valueOr(request.value("button"), 0), "button", 0, 2));
    position = point;
    Display* dpy = x->display();
    // A held button turns X motion into a drag by itself.
    XTestFakeMotionEvent(dpy, -1, static_cast<int>(std::lround(point.x())),
                         static_cast<int>(std::lround(point.y())), CurrentTime);
    if (action == "down") {
        if (buttons.insert(button).second) {
            writeRecord();
        }
        mouse(button, true, point);
    } else if (action == "up") {
        postButton(button, false);
        if (buttons.erase(button)) {
            writeRecord();
        }
    } else if (action == "click") {
        mouse(button, true, point);
        postButton(button, false);
    }
    XSync(dpy, False);
    if (action == "down" || action == "click") {
        Window rootReturn = None, top = None;
        int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
        unsigned mask = 0;
        if (XQueryPointer(dpy, x->root(), &rootReturn, &top, &rootX, &rootY, &windowX, &windowY, &mask)) {
            ownClick = Click{std::chrono::steady_clock::now(), top};
        }
    }
}

void X11Input::followOwnClick() {
    const std::optional<Click> click = ownClick;
    ownClick.reset();
    const auto until = click ? click->at + clickFollowedWithin : std::chrono::steady_clock::time_point();
    if (!click || click->top == None || std::chrono::steady_clock::now() >= until) {
        return;
    }
    // Only a window the focus can go to: one shown, and not set aside from the window manager (a
    // menu, a popup).
    Display* dpy = x->display();
    XWindowAttributes attributes{};
    const bool focusable = XGetWindowAttributes(dpy, click->top, &attributes) &&
                           attributes.map_state == IsViewable && !attributes.override_redirect;
    x->takeError(); // gone meanwhile
    // Without a window manager (no client redirects the root's windows) nothing moves the focus for a
    // click, nor does one for a window that takes no focus (a clock, whose hints say so).
    XWindowAttributes rootAttributes{};
    const bool managed = XGetWindowAttributes(dpy, x->root(), &rootAttributes) &&
                         (rootAttributes.all_event_masks & SubstructureRedirectMask);
    if (!focusable || !managed || !takesFocus(dpy, click->top)) {
        x->takeError();
        return;
    }
    // The window manager moves the focus once it has read the click: while it is seen behind, with
    // events unread or stopped (a loaded machine keeps it waiting), the text waits on, as long as for
    // any program that does not answer. Each look that finds it behind starts the time a click is
    // followed within afresh: caught up, it has just read the click. Its window names itself as the
    // manager's: one that does not is left of a manager that ended, its id since given to another.
    std::optional<LocalClient> manager;
    if (const std::optional<std::string>& server = x->localServer()) {
        const unsigned long check = x->windowManagerWindow();
        const long pid = check ? x->processOf(check) : 0;
        manager = pid ? LocalClient::find(static_cast<pid_t>(pid), *server) : std::nullopt;
        x->takeError(); // a window named that is gone
    }
    std::chrono::steady_clock::time_point lastBehind = click->at;
    auto followed = [&, looked = std::chrono::steady_clock::time_point()]() mutable {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(dpy, &focus, &revert);
        // Where the keys follow the pointer, they go where the click was made.
        if (focus == PointerRoot || focus == x->root() || (focus != None && x->within(focus, click->top))) {
            return true;
        }
        if (const auto at = std::chrono::steady_clock::now(); manager && at - looked >= grabAskedEvery) {
            looked = at;
            if (const LocalClient::Look look = manager->look(); !look.gone && (look.stopped || look.unread)) {
                lastBehind = at;
            }
        }
        return false;
    };
    const auto latest = click->at + responseWait;
    endWait(watch.waitFor(
        *x, followed, [&] { return std::min(latest, lastBehind + clickFollowedWithin); }, true));
}

void X11Input::mouse(int button, bool down, QPointF point) {
    if (down) {
        const std::chrono::milliseconds now = clock();
        const double distance = std::hypot(point.x() - lastClickPoint.x(), point.y() - lastClickPoint.y());
        if (button != lastClickButton || distance >= 4) {
            clicks = 1;
        } else if (!lastClick || now - *lastClick >= doubleClickInterval) {
            clicks = 1;
        } else {
            clicks = std::min<qint64>(clicks + 1, 3);
        }
        lastClick = now;
        lastClickPoint = point;
        lastClickButton = button;
    }
    postButton(button, down);
}

void X11Input::key(const QJsonObject& request) {
    requireTrusted();
    const int code = static_cast<int>(integerNumber(request.value("code"), "key code", 0, 127));
    if (!request.value("down").isBool()) {
        throw DesktopFailure("key down is required");
    }
    const bool down = request.value("down").toBool();
    const unsigned long keysym = keysymForCode(code);
    const unsigned keycode = keysym ? XKeysymToKeycode(x->display(), keysym) : 0;
    if (down) {
        if (keys.insert(code).second && keycode) {
            ++holds[keycode];
            // On the display before the key goes down: should this helper end, the next lets it go.
            writeRecord();
        }
        postKey(keycode, true);
        if (keycode) {
            keyPresses = ++presses;
            keyPressedAt = clock();
        }
    } else {
        if (keys.erase(code) && keycode) {
            --holds[keycode];
        }
        // Command and Control share one X key: it goes up with the last wire key that holds it.
        if (keycode && holds[keycode] <= 0) {
            holds.erase(keycode);
            postKey(keycode, false);
            writeRecord();
        }
    }
    XSync(x->display(), False);
}

void X11Input::text(const QString& text) {
    requireTrusted();
    if (text.toUtf8().size() > maxTextBytes) {
        throw DesktopFailure("Text is too large");
    }
    if (text.isEmpty()) {
        return;
    }
    qsizetype units = 0; // UTF-16 units of the code points typed
    struct Typing {
        X11Input& input;
        explicit Typing(X11Input& input) : input(input) { input.typing = true; }
        ~Typing() {
            input.typing = false;
            input.tries = 0;
            input.later->start(0);
        }
    } typingNow{*this};
    try {
        // One helper types at a time on a display.
        takeLock();
        struct Unlock {
            X11Input& input;
            ~Unlock() {
                input.watch.allowExposures(false);
                if (input.x && !input.x->lost()) {
                    input.writeRecord();
                }
                input.lock->release();
            }
        } unlock{*this};
        watch.allowExposures(true);
        typeText(text.toUcs4(), units);
    } catch (const Refusal& refusal) {
        const QString reason =
            refusal == Refusal::notResponding ? QStringLiteral("The focused program is not responding")
            : refusal == Refusal::noSign
                ? QStringLiteral("The focused program gives no sign of reading its keys")
            : refusal == Refusal::heldElsewhere
                ? QStringLiteral("The keys for text are held for a program that is not responding")
            : refusal == Refusal::heldNoSign
                ? QStringLiteral(
                      "The keys for text are held for a program that gives no sign of reading them")
            : refusal == Refusal::layoutChanged
                ? QStringLiteral("The keyboard's layout was switched during the text")
            : refusal == Refusal::keysHeld
                ? QStringLiteral("Keys held down on the keyboard would change what the text types")
            : refusal == Refusal::keyboardGrabbed
                ? QStringLiteral("A menu or another program holds the keyboard")
            : refusal == Refusal::gaveWay ? QStringLiteral("Typing gave way to the input sent after the text")
            : refusal == Refusal::busy    ? QStringLiteral("Another helper is typing text on this display")
            : refusal == Refusal::focusLeft ? QStringLiteral("The focus left the program the text began in")
            : refusal == Refusal::noFocus   ? QStringLiteral("No window has the keyboard focus")
            : refusal == Refusal::noWindow
                ? QStringLiteral("The keys would go to no program's window")
                : QStringLiteral("No free key is left to type text on this display");
        throw DesktopFailure(QStringLiteral("%1: typed %2 of %3 characters")
                                 .arg(reason)
                                 .arg(wholeCharacters(text, units))
                                 .arg(wholeCharacters(text, text.size())));
    }
}

void X11Input::takeLock() {
    if (lock->tryTake()) {
        return;
    }
    const auto limit = std::chrono::steady_clock::now() + responseWait;
    const ReaderWatch::Waited waited = watch.waitFor(
        *x, [this] { return lock->tryTake(); }, [&] { return limit; }, true);
    endWait(waited);
    if (!lock->held()) {
        throw Refusal::busy;
    }
}

void X11Input::typeText(const QList<uint>& codePoints, qsizetype& units) {
    Display* dpy = x->display();
    // The server reports every key typed on the display while it is asked where keys go: however the
    // text ends, it is asked no longer. Outside any hold, as the reporting connection's end is a round
    // trip.
    struct StopAsking {
        KeyProbe& probe;
        ~StopAsking() { probe.stop(); }
    } stopAsking{*probe};
    // What a helper that ended without undoing it left on the display is undone first. The display's
    // lock is held here, so the records it gives are as they are.
    const std::vector<HelperRecord::Entry> others = tidyUp();
    // What programs that can give no sign of reading were typed into before counts as read now.
    watch.assumeRead();
    followOwnClick();
    // With the focus on no window the server drops every key: nothing is typed, not even the first.
    XConnection::KeyRoute route = x->keyRoute();
    if (route.target == None) {
        throw Refusal::noFocus;
    }
    // Keys that go to the root window reach no program, and none could tell that it read them.
    if (route.target == x->root()) {
        throw Refusal::noWindow;
    }
    // With the focus on a window of the window manager's own (the frame it gives the focus to for a
    // window that takes none, or a window it keeps for no focus), no program has the keys: whatever
    // lies under the pointer inside it would get them, asked for none.
    if (route.focus != PointerRoot && route.focus != x->root()) {
        const unsigned long manager = x->windowManagerWindow();
        if (const unsigned long owner = manager ? x->clientOf(manager) : 0;
            owner && x->clientOf(route.focus) == owner) {
            throw Refusal::noWindow;
        }
    }
    // A window gone before its program is known is a program that closed as the text began: its keys
    // would go to whatever gets them next.
    const unsigned long client = x->clientOf(route.target);
    if (!client) {
        throw Refusal::focusLeft;
    }
    const unsigned long top = x->topLevelOf(route.target);
    // The keys lent on the display, and the one that asks where keys go.
    std::map<unsigned long, std::pair<unsigned, bool>> ownKey;
    surveyKeys(others, ownKey);
    // Whoever holds the keyboard gets every key. Another's grab (a menu, a window switcher, a screen
    // locker) is waited out before the text changes anything: a modifier key it lets go, or the focus
    // it sets, would reach the switcher, and end it. The text begins then where the keys reach its
    // program, or stops.
    if (guard->grabsNow().keyboard &&
        whoseGrab(client, route.target, top, 0) == FocusGuard::Holder::elsewhere) {
        awaitKeyboard(std::chrono::steady_clock::now() + responseWait, 0,
                      [&] { return whoseGrab(client, route.target, top, 0) == FocusGuard::Holder::program; });
        route = x->keyRoute();
        if (route.target == None || route.target == x->root() || x->clientOf(route.target) != client ||
            !x->within(route.target, top)) {
            throw Refusal::focusLeft;
        }
    }
    struct Unlift {
        X11Input& input;
        ~Unlift() {
            input.lifted.reset();
            input.pressing.clear();
            input.heldKeys->stopListening();
        }
    } unlift{*this};
    KeyboardLift lift(*x);
    applyLift(lift, others);

    Text text;
    text.reader = watch.receiver(*x, route.target);
    text.program = watch.program(text.reader);
    text.ownKey = std::move(ownKey);
    writeRecord();
    text.shift = XKeysymToKeycode(dpy, XK_Shift_L);
    // Where something could not be lifted, the keyboard's own keys may type otherwise: every
    // character goes on a lent key, each of whose levels reads as itself under Shift and Lock alike.
    if (!lift.plain() || !text.shift) {
        text.ownKey.clear();
    }
    lent.setShiftLevel(text.shift && !lift.shifted());
    lent.setGroups(lift.known());
    const std::optional<KeyboardLift::State>& found = lift.state();
    text.xkb = lift.known() && found;
    if (found) {
        text.lockedGroup = found->lockedGroup;
        text.baseMods = found->baseMods;
        text.latchedMods = found->latchedMods;
        text.lockedMods = found->lockedMods;
        text.baseGroup = found->baseGroup;
    }
    text.ownGroups = lent.ownGroupCount();
    text.lift = &lift;
    // A text that begins on a group lent beyond the person's layouts, switched to while this helper
    // could not hear, first locks the one the switch leads to. The switches heard from here on step
    // from the group the text types in.
    if (text.xkb && text.lockedGroup >= text.ownGroups) {
        if (const std::optional<int> locked = lockSwitchedTo(text.ownGroups)) {
            text.lockedGroup = *locked;
        }
    }
    hearSwitches();
    groupHeard = text.lockedGroup;
    if (text.lockedGroup < text.ownGroups) {
        switchedTo = text.lockedGroup;
    }
    watch.greet(text.reader);
    watch.hear();
    // What key requests typed went to the program that gets the keys now, most likely. One that
    // answers by drawing is to have read them before the keymap changes under it.
    if (keyPresses && watch.sign(text.reader) == ReaderWatch::Sign::drawn) {
        watch.typed(text.reader, keyPresses, keyPressedAt);
    }
    // However typing ends, the programs are asked to say when they have read what was typed into them:
    // a later text need not wait for them then.
    struct AskLater {
        X11Input& input;
        unsigned long reader;
        ~AskLater() {
            if (input.x && !input.x->lost()) {
                XSync(input.x->display(), False);
                input.watch.ask(*input.x);
                input.watch.finishExposures(*input.x, reader);
                input.watch.prune();
            }
        }
    } askLater{*this, text.reader};
    // The keys go to the client whose window gets them as the text begins, and to no other: a
    // program that closes, or keys that would go elsewhere, end the text. However it ends, the focus
    // is left as the person had it, or as they or their programs have set it since, before anything
    // waits.
    text.target = route.target;
    text.client = client;
    text.top = top;
    guard->begin(route, client, text.top);
    dialogs->begin(route.target, text.top);
    struct Unguard {
        X11Input& input;
        ~Unguard() {
            input.dialogs->end();
            input.watch.interruptWith(-1, {});
            input.guard->finish();
            input.writeRecord();
        }
    } unguard{*this};
    // A wait meanwhile (for the program to read, for keys held to be let go) ends once the keys would
    // go elsewhere, as the server tells: the focus left, or the pointer they follow. Once told, every
    // wait after ends too: what was heard is heard once.
    watch.interruptWith(ConnectionNumber(dpy), [this, &text, left = false]() mutable {
        return left = left || (guard->stirred() && !keysReach(text));
    });
    try {
        typeCharacters(text, codePoints);
        confirmDelivered(text);
    } catch (...) {
        units = text.units;
        // The focus goes back first: keys the person types meanwhile go where they point.
        watch.interruptWith(-1, {});
        guard->finish();
        keepOwnGroup(text);
        throw;
    }
    units = text.units;
    // A switch after the last look at the keyboard, as the last keys went out.
    keepOwnGroup(text);
}

void X11Input::typeCharacters(Text& text, const QList<uint>& codePoints) {
    // Characters the keyboard has are typed on their own keys: a busy program that reads its keymap
    // late still finds the right symbol there. Line breaks and tabs are the Return and Tab keys, as
    // toolkits drop the characters' own symbols. Every other code point is typed on a lent key (one
    // keysym per X event: a character of several code points is typed as several keys).
    //
    // Keys are typed in batches: every key a batch lends gets its symbol before the first of them is
    // typed. A plain Xlib program that leaves keymap changes to Xlib looks a changed key up again at
    // its next key, and forgets a change that reaches it while it does so: lent one at a time, a key
    // would keep the symbol it had before.
    std::vector<Step> batch;
    std::vector<LentKeys::Place> batched; // the lent places the batch is still to type
    for (qsizetype at = 0; at < codePoints.size(); ++at) {
        endIfStopped(watch);
        char32_t codePoint = codePoints[at];
        qsizetype codeUnits = codePoint > 0xffff ? 2 : 1;
        // A carriage return, alone or before a line feed, is one line break: one Return.
        if (codePoint == '\r') {
            codePoint = '\n';
            if (at + 1 < codePoints.size() && codePoints[at + 1] == '\n') {
                ++at;
                ++codeUnits;
            }
        }
        const unsigned long keysym = keysymFor(codePoint);
        if (const auto own = text.ownKey.find(keysym); own != text.ownKey.end()) {
            batch.push_back(
                {own->second.first, own->second.second, 0, std::nullopt, codeUnits, keysym == XK_Return});
            continue;
        }
        watch.hear();
        // A symbol the keys do not carry yet takes a place by a keymap change, made as the batch is
        // typed: the batch's symbols go on the keys in one change, as nothing is typed until it is
        // written.
        std::optional<LentKeys::Place> place = lent.place(keysym, text.reader, batched);
        if (!place) {
            // Keys are needed again: a program that takes pings is asked along as it reads them, so
            // that a slow reader is seen reading, and the wait for it ends once it has read the last.
            typeBatch(text, batch, true);
            batched.clear();
            place = lendAgain(keysym, text);
        }
        batch.push_back(
            {lent.keycode(*place), place->shifted(), place->group(), place, codeUnits, keysym == XK_Return});
        if (std::find(batched.begin(), batched.end(), *place) == batched.end()) {
            batched.push_back(*place);
        }
    }
    typeBatch(text, batch, false);
}

void X11Input::applyLift(KeyboardLift& lift, const std::vector<HelperRecord::Entry>& others) {
    // Typed as with nothing held or locked and the first group: what the keys type then is known. The
    // record tells the next helper what to put back should this one end meanwhile.
    const std::set<unsigned> heldBefore = heldByHelpers(others, &HelperRecord::State::heldKeys);
    HelperRecord::Lift planned = lift.planned();
    for (const unsigned keycode : planned.released) {
        if (!heldBefore.count(keycode)) {
            planned.heldElsewhere.push_back(keycode);
        }
    }
    lifted = planned;
    writeRecord();
    // Whoever holds a key the text lets go is followed from the look at what is held on: a let-go of
    // theirs after it is heard, also one the server drops; one between the look and the listening
    // shows in a look after.
    if (!planned.released.empty() && heldKeys->listen()) {
        char down[32] = {};
        XQueryKeymap(x->display(), down);
        heldKeys->follow(planned.released);
        for (const unsigned keycode : planned.released) {
            if (!keyDown(down, keycode)) {
                heldKeys->letGoBefore(keycode);
            }
        }
    }
    auto pressAgain = [this, heldBefore,
                       heldAfter = std::optional<std::set<unsigned>>()](unsigned keycode) mutable {
        if (!heldAfter) {
            // With the server held, before the first key goes down again: whatever the holders did up
            // to now is heard, and the record lists the keys let go no more, so that a helper taking
            // over should this one end meanwhile presses none of them for someone who let go.
            XSync(x->display(), False);
            heldKeys->hearArrived();
            heldAfter = heldByHelpers(record->others(), &HelperRecord::State::heldKeys);
            if (lifted) {
                lifted->released.clear();
                lifted->heldElsewhere.clear();
                writeRecord();
            }
        }
        // Held by a helper when the text began: down again only while a running helper holds it. Held
        // at the machine or by another client: down again for a holder who holds it still (where the
        // server cannot tell, for any).
        return heldBefore.count(keycode) ? heldAfter->count(keycode) > 0 : heldKeys->heldStill(keycode);
    };
    // Sent with the server held: the raw events of these let-goes carry serials of the helper's own.
    XConnection::Hold hold(*x);
    const unsigned long first = x->nextRequest();
    lift.apply(std::move(pressAgain));
    heldKeys->ownRequests(first, x->nextRequest());
}

void X11Input::surveyKeys(const std::vector<HelperRecord::Entry>& others,
                          std::map<unsigned long, std::pair<unsigned, bool>>& ownKey) {
    // Keys another helper took, and the programs that may still read them, as the records tell; keys
    // a helper that ended left lent become this helper's.
    const std::chrono::milliseconds now = clock();
    std::map<unsigned long, std::optional<LentKeys::Reading>> adopted; // by recorded window
    lent.survey(
        x->display(), others,
        [&](unsigned long window) {
            auto [known, added] = adopted.try_emplace(window);
            if (added) {
                // A press of its own, as if typed now: once the program has read it, it has read
                // whatever other helpers typed into it before.
                const unsigned long program = watch.reader(*x, window);
                if (watch.program(program)) {
                    watch.typed(program, ++presses, now, false);
                    known->second = LentKeys::Reading{program, watch.program(program), presses};
                }
            }
            return known->second;
        },
        ownKey);
    probe->useKey(lent.askingKey());
    watch.ask(*x);
}

void X11Input::typeBatch(Text& text, std::vector<Step>& batch, bool askAlong) {
    if (batch.empty()) {
        return;
    }
    Display* dpy = x->display();
    // The keys it may press are on the display before the first goes down: should this helper end
    // while one is down, the next lets go of those, and of no other client's.
    pressing.clear();
    for (const Step& step : batch) {
        for (const unsigned keycode : {step.keycode, step.shifted ? text.shift : 0u}) {
            if (keycode && std::find(pressing.begin(), pressing.end(), keycode) == pressing.end()) {
                pressing.push_back(keycode);
            }
        }
    }
    writeKeys();
    std::vector<std::pair<LentKeys::Place, quint64>> typed; // with the count of its press
    // What a program that can give no sign has read is guessed from when the server had the presses.
    auto account = [&] {
        const std::chrono::milliseconds at = clock();
        for (const auto& [place, press] : typed) {
            lent.typed(place, text.reader, text.program, press);
        }
        watch.typed(text.reader, presses, at);
        // The programs that may still read them, for the next helper should this one end.
        writeRecord();
        batch.clear();
    };
    try {
        // A program that reads the core keymap alone and looks a key up as it takes it in (Tk) would
        // look the batch's lent keys up by the keymap it read before the change: it reads the keymap
        // again only once it handles the change's notice, maybe after it took in keys that came later.
        // It handles a ping sent now after that notice: its keys wait for the answer.
        if (watch.readsCoreKeymap(text.reader) &&
            std::any_of(batch.begin(), batch.end(),
                        [](const Step& step) { return step.place.has_value(); })) {
            watch.typed(text.reader, ++presses, clock(), false);
            awaitReading(text);
        }
        // A Return is where a dialog closes, the program dropping whatever keys its window had still
        // to read: the keys after it go only once it has been read, and where the window the text
        // began in is there still (the round's look). Only a program that answers pings waits so:
        // toolkits and Tk, whose dialogs close on a Return, and answer at once. A terminal reads its
        // Returns at once, and its sign is a redraw asked for, which would take about as long as the
        // line again for each line of a paste; a program that can give no sign of reading (xedit)
        // would stop every text at its first Return.
        const bool returnsWait = watch.sign(text.reader) == ReaderWatch::Sign::answers;
        for (auto step = batch.begin(); step != batch.end();) {
            endIfStopped(watch);
            if (text.afterReturn) {
                awaitReturnRead(text);
            }
            // Which window gets the keys, and whose it is, is looked at before the hold: the walks up
            // the window tree and the client lookups are round trips that would hold every other
            // program. The hold tells where the focus went meanwhile.
            heldKeys->hearArrived();
            if (!keysReach(text)) {
                throw Refusal::focusLeft;
            }
            {
                // The group each key is typed in travels in its event: latched for that key alone,
                // after its Shift, so that the group the person locked (the one layout indicators
                // show) never changes. No other client changes the keyboard's state between the look
                // and the keys, nor moves the focus. The server may still end a client whose
                // connection has gone, hold or not: the focus set on its window for the round leaves
                // its keys nowhere to go then.
                std::optional<XConnection::Hold> hold;
                holdKeyboard(text, hold);
                text.roundUnits.clear();
                const unsigned long sent = x->nextRequest();
                // A Return ends its round where the keys after it wait until the program has read it.
                text.afterReturn = false;
                for (quint64 pressed = 0; pressed < focusEvery && step != batch.end() && !text.afterReturn;
                     ++pressed, ++step) {
                    if (step->shifted) {
                        postKey(text.shift, true);
                    }
                    if (step->group != text.lockedGroup) {
                        XkbLatchGroup(dpy, XkbUseCoreKbd,
                                      static_cast<unsigned>(step->group - text.lockedGroup));
                    }
                    postKey(step->keycode, true);
                    postKey(step->keycode, false);
                    if (step->shifted) {
                        postKey(text.shift, false);
                    }
                    text.units += step->units;
                    text.roundUnits.push_back(text.units);
                    text.afterReturn = step->isReturn && returnsWait;
                    guard->passKey();
                    ++presses;
                    if (step->place) {
                        typed.emplace_back(*step->place, presses);
                    }
                    // The program's sign of reading after a Return is to tell that it read the Return.
                    if (step->place || text.afterReturn) {
                        watch.typed(text.reader, presses, clock());
                    }
                }
                // The round's set after the keys follows them in the hold: no other client's key
                // carries a serial of theirs.
                heldKeys->ownRequests(sent, x->nextRequest());
                guard->closeRound();
            }
            if (askAlong) {
                watch.askAlong(*x, text.reader, askEvery);
            }
        }
    } catch (...) {
        // Only what reached the program counts as typed.
        text.units = text.delivered;
        account();
        throw;
    }
    account();
}

X11Input::Keyboard X11Input::keyboard(const Text& text, XkbStateRec* seen) {
    XkbStateRec state{};
    if (!text.xkb || XkbGetState(x->display(), XkbUseCoreKbd, &state) != Success) {
        return Keyboard::asPlanned;
    }
    if (seen) {
        *seen = state;
    }
    if (state.locked_group != text.lockedGroup) {
        return Keyboard::switched;
    }
    // Another client's modifier, group shift or latch would change what the keys type (the Alt of
    // an Alt+Shift that switches layouts, before its Shift, or a lock key still down).
    if (state.base_mods != text.baseMods || state.latched_mods != text.latchedMods ||
        state.base_group != text.baseGroup || state.latched_group != 0) {
        return Keyboard::held;
    }
    return state.locked_mods == text.lockedMods ? Keyboard::asPlanned : Keyboard::relocked;
}

void X11Input::holdKeyboard(Text& text, std::optional<XConnection::Hold>& hold) {
    const auto limit = std::chrono::steady_clock::now() + responseWait;
    std::optional<std::chrono::steady_clock::time_point> lateUntil;
    // Ends a hold that types nothing: the focus goes back as the person had it before.
    auto letGoOfRound = [&] {
        guard->closeRound();
        hold.reset();
    };
    while (true) {
        if (text.grabsAbout) {
            if (text.pressUnread) {
                text.pressUnread = false;
                awaitPress(text);
            }
            lookAround(text);
        }
        hold.emplace(*x);
        // The focus is set, and where it is asked, ahead of the look at the keyboard: the answer
        // comes with the look's.
        guard->ask();
        XkbStateRec seen{};
        const Keyboard now = keyboard(text, &seen);
        const FocusGuard::Answer focus = guard->answer();
        if (!lastRoundLived(text) || focus == FocusGuard::Answer::gone) {
            letGoOfRound();
            guard->fallBack();
            throw Refusal::focusLeft;
        }
        // The program showed a window of its own beside the one the text began in: it may hand the
        // keys it reads to that one, wherever the focus is. The round's round trip has brought word of
        // every window shown before the hold, and none shows in it.
        if (dialogs->shown()) {
            letGoOfRound();
            throw Refusal::focusLeft;
        }
        if (focus == FocusGuard::Answer::moved) {
            // Looked at again outside the hold: another window of the same program inside the same
            // top-level window goes on.
            hold.reset();
            if (!keysReach(text) || std::chrono::steady_clock::now() >= limit) {
                throw Refusal::focusLeft;
            }
            continue;
        }
        if (focus == FocusGuard::Answer::late) {
            // Set on the window again, later than the text's sets are stamped (a click into it): the
            // sets take a later stamp, still a margin behind the server's time, and nothing is typed
            // until one takes. A change the window manager makes for a click elsewhere meanwhile
            // still wins.
            hold.reset();
            const auto at = std::chrono::steady_clock::now();
            if (!lateUntil) {
                lateUntil = at + FocusGuard::margin * 2;
            } else if (at >= *lateUntil) {
                throw Refusal::focusLeft;
            } else {
                endWait(watch.waitFor(
                    *x, [] { return false; }, [&] { return at + FocusGuard::margin / 10; }, true));
            }
            if (guard->restamp()) {
                writeRecord();
            }
            continue;
        }
        const bool pressed = guard->grabs().pointer && !text.pointerHeld;
        text.pointerHeld = guard->grabs().pointer;
        text.pressUnread = text.pressUnread || pressed;
        if (!guard->grabs().keyboard && !guard->grabs().pointer) {
            text.grabsAbout = false;
        } else if (!text.grabsAbout || pressed) {
            // Whose the grab is, and what the program shows meanwhile, is looked at outside the hold.
            text.grabsAbout = true;
            letGoOfRound();
            continue;
        } else {
            const Grabbed grabbed = whileGrabbed(text, now);
            if (grabbed == Grabbed::lookAgain) {
                letGoOfRound();
                if (std::chrono::steady_clock::now() >= limit) {
                    throw Refusal::keyboardGrabbed;
                }
                continue;
            }
            if (grabbed == Grabbed::elsewhere || grabbed == Grabbed::pointerMenu) {
                // A client holds the keyboard (a menu, a window switcher, another program): every key
                // would go to it. Or the program's menu holds the pointer, and the program reads no key
                // while it shows. The text waits for it to let go, as for keys held, and goes on where
                // the keys reach its program then. A grab of the program's own takes the keys to it:
                // the text goes on.
                letGoOfRound();
                if (grabbed == Grabbed::elsewhere) {
                    awaitKeyboard(limit);
                } else {
                    awaitPointer(limit);
                }
                if (!keysReach(text)) {
                    throw Refusal::focusLeft;
                }
                continue;
            }
        }
        if (now == Keyboard::asPlanned) {
            return;
        }
        if (now == Keyboard::relocked) {
            // A lock key pressed meanwhile (Caps Lock, Num Lock) does what it always does once the text
            // has ended; until then its lock is lifted like the others, and the text goes on.
            if (const unsigned turned = seen.locked_mods & ~text.lockedMods; turned && text.lift && lifted) {
                lifted->lockedMods ^= turned;
                writeRecord();
                text.lift->turnOver(turned);
            }
            // One the text could not lift, turned off, leaves keys that read alike under it.
            text.lockedMods &= seen.locked_mods;
            return;
        }
        if (now == Keyboard::switched) {
            keepOwnGroup(text, seen.locked_group);
            letGoOfRound();
            throw Refusal::layoutChanged;
        }
        letGoOfRound();
        // Keys held at the keyboard are let go soon, as a person's shortcut is.
        const ReaderWatch::Waited waited = watch.waitFor(
            *x, [&] { return keyboard(text) != Keyboard::held; }, [&] { return limit; }, true);
        endWait(waited);
        if (waited == ReaderWatch::Waited::gaveUp) {
            throw Refusal::keysHeld;
        }
    }
}

void X11Input::awaitLetGo(std::chrono::steady_clock::time_point limit, const std::function<bool()>& letGo) {
    auto released = [&, asked = std::chrono::steady_clock::time_point(), free = false]() mutable {
        if (const auto at = std::chrono::steady_clock::now(); at - asked >= grabAskedEvery) {
            asked = at;
            free = letGo();
        }
        return free;
    };
    const ReaderWatch::Waited waited = watch.waitFor(
        *x, released, [&] { return limit; }, true);
    endWait(waited);
    if (waited == ReaderWatch::Waited::gaveUp) {
        throw Refusal::keyboardGrabbed;
    }
}

void X11Input::awaitKeyboard(std::chrono::steady_clock::time_point limit, unsigned heldMods,
                             const std::function<bool()>& reaches) {
    auto keyHeld = [&] { return modifiersOtherThan(x->display(), heldMods); };
    bool wasHeld = reaches && keyHeld();
    awaitLetGo(limit, [&] {
        if (!guard->grabsNow().keyboard) {
            return true;
        }
        if (!reaches) {
            return false;
        }
        // A key held as the wait began kept whose the grab is from being asked: let go, it can be.
        const bool held = keyHeld();
        const bool own = wasHeld && !held && reaches();
        wasHeld = held;
        return own;
    });
}

void X11Input::awaitPointer(std::chrono::steady_clock::time_point limit) {
    awaitLetGo(limit, [&] { return !guard->grabsNow().pointer; });
}

FocusGuard::Holder X11Input::whoseGrab(unsigned long client, unsigned long target, unsigned long top,
                                       unsigned heldMods) {
    if (!probe->available()) {
        return guard->judgeHolder(client);
    }
    // A key held beyond those the text types with (a window switcher's Alt) is its holder's: any key
    // sent now would reach whoever holds the keyboard, and a window switcher ends at a key it does not
    // know. The grab is waited out as another's.
    if (modifiersOtherThan(x->display(), heldMods)) {
        return FocusGuard::Holder::elsewhere;
    }
    // The program's own menu holds the keyboard while it shows: its keys would pick an item.
    unsigned long popupWindow = 0;
    const KeyboardHolder::Popup popup = KeyboardHolder::highestOwn(*x, client, &popupWindow);
    if (popup == KeyboardHolder::Popup::programsMenu) {
        return FocusGuard::Holder::elsewhere;
    }
    if (!probe->prepare()) {
        return guard->judgeHolder(client);
    }
    KeyProbe::Answer answer;
    {
        XConnection::Hold hold(*x);
        if (!guard->grabsNow().keyboard) {
            return FocusGuard::Holder::program; // let go meanwhile: the keys go as the focus sends them
        }
        answer = probe->ask();
    }
    for (const KeyProbe::Delivery& delivery : answer.deliveries) {
        if (delivery.client == client &&
            (delivery.window == target ||
             (popup == KeyboardHolder::Popup::program && delivery.window == popupWindow) ||
             x->within(delivery.window, top))) {
            return FocusGuard::Holder::program;
        }
    }
    return FocusGuard::Holder::elsewhere;
}

void X11Input::lookAround(Text& text) {
    // Where the server said the keys reach the program, and nothing changed since, nothing is looked
    // at: the reports of the keys typed meanwhile go.
    // While the pointer is held, where it lies tells a menu from a drag: looked at each round.
    if (text.reachesSince && !text.pointerHeld && *text.reachesSince == grabChanges()) {
        probe->drain();
        return;
    }
    text.reachesSince.reset();
    text.lookedAt = grabChanges();
    text.popup = KeyboardHolder::highestOwn(*x, text.client, &text.popupWindow);
    text.pointerOnPopup = false;
    if (text.popup != KeyboardHolder::Popup::none) {
        Window rootReturn = None, child = None;
        int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
        unsigned mask = 0;
        text.pointerOnPopup = XQueryPointer(x->display(), x->root(), &rootReturn, &child, &rootX, &rootY,
                                            &windowX, &windowY, &mask) &&
                              child == text.popupWindow;
    }
    for (const unsigned long window : text.unplaced) {
        text.inside[window] = x->within(window, text.top);
    }
    text.unplaced.clear();
    if (probe->hearing()) {
        probe->drain();
    } else if (!probe->prepare()) {
        // Where the server cannot tell, whose the grab is is guessed from what shows.
        guard->judgeHolder(text.client);
    }
}

std::uint64_t X11Input::grabChanges() {
    guard->hearArrived();
    return guard->grabChanges() + dialogs->changes();
}

void X11Input::awaitPress(Text& text) {
    if (!watch.mayTell(text.reader)) {
        return;
    }
    // A press of its own, as if typed now: once the program has read it, it has read the button's.
    watch.typed(text.reader, ++presses, clock(), false);
    awaitReading(text);
}

X11Input::Grabbed X11Input::whileGrabbed(Text& text, Keyboard now) {
    // The pointer held: the program's menu that shows while it is held reads no key, nor does its
    // program until it closes, whoever holds the keyboard (a terminal's secure keyboard its own). One
    // marked a menu, or a popup of its own that the held button opened under the pointer (a terminal's
    // menu, which no toolkit marks), is taken for it. A drag holds the pointer with none, or beside a
    // popup that is no menu (a tooltip): the keys reach the program.
    const bool menuHoldsPointer =
        guard->grabs().pointer && (text.popup == KeyboardHolder::Popup::programsMenu ||
                                   (text.popup == KeyboardHolder::Popup::program && text.pointerOnPopup));
    if (!guard->grabs().keyboard) {
        return menuHoldsPointer ? Grabbed::pointerMenu : Grabbed::program;
    }
    if (!probe->hearing()) {
        const FocusGuard::Holder holder = guard->holder();
        return holder == FocusGuard::Holder::program     ? Grabbed::program
               : holder == FocusGuard::Holder::elsewhere ? Grabbed::elsewhere
                                                         : Grabbed::lookAgain;
    }
    // Its own menu: a key would pick an item. Nothing is sent to it.
    if (text.popup == KeyboardHolder::Popup::programsMenu) {
        return Grabbed::elsewhere;
    }
    if (menuHoldsPointer) {
        return Grabbed::pointerMenu;
    }
    // A key held at the keyboard has the text wait whoever holds it, and nothing is sent meanwhile: a
    // window switcher ends at a key it does not know.
    if (now == Keyboard::held || now == Keyboard::switched) {
        return Grabbed::program;
    }
    // The server said the keys reach the program, and no grab began or ended since, nor did the
    // keyboard go free, nor a window come or go on the screen, as heard up to the round's question:
    // the keys go where they went. A change heard since the look before this hold has it looked at
    // again.
    if (text.reachesSince) {
        const bool stands = *text.reachesSince == grabChanges();
        if (!stands) {
            text.reachesSince.reset();
        }
        return stands ? Grabbed::program : Grabbed::lookAgain;
    }
    const KeyProbe::Answer answer = probe->ask();
    if (!answer.told) {
        return Grabbed::lookAgain;
    }
    bool unplaced = false;
    for (const KeyProbe::Delivery& delivery : answer.deliveries) {
        if (delivery.client != text.client) {
            continue;
        }
        if (delivery.window == text.target ||
            (text.popup == KeyboardHolder::Popup::program && delivery.window == text.popupWindow)) {
            text.reachesSince = text.lookedAt;
            return Grabbed::program;
        }
        if (const auto known = text.inside.find(delivery.window); known != text.inside.end()) {
            if (known->second) {
                text.reachesSince = text.lookedAt;
                return Grabbed::program;
            }
        } else {
            text.unplaced.push_back(delivery.window);
            unplaced = true;
        }
    }
    return unplaced ? Grabbed::lookAgain : Grabbed::elsewhere;
}

void X11Input::keepOwnGroup(const Text& text, std::optional<int> locked) {
    if (!text.xkb || !x || x->lost()) {
        return;
    }
    Display* dpy = x->display();
    std::optional<XConnection::Hold> hold;
    auto lockedNow = [&]() -> std::optional<int> {
        XkbStateRec state{};
        if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) {
            return std::nullopt;
        }
        return state.locked_group;
    };
    // The person's layout their switches lead to from `seen`, where it is another: the round trip that
    // saw it brought the server's notice of each switch before.
    auto leadsTo = [&](int seen) -> std::optional<int> {
        hearSwitches();
        if (switchedTo && groupHeard == seen) {
            return *switchedTo != seen ? switchedTo : std::nullopt;
        }
        // Unheard: the switch stepped through the groups the keyboard has now, the person's and those
        // lent, from the group the text began on. As many steps along their own, the shorter way
        // round, lead where their own switch would have, where it landed beyond them.
        if (seen < text.ownGroups || seen == text.lockedGroup) {
            return std::nullopt;
        }
        return stepAlong(text.lockedGroup, text.lockedGroup, seen, keyboardGroups(dpy), text.ownGroups);
    };
    if (!locked) {
        // Seldom elsewhere: the server is held only to lock another group.
        if (locked = lockedNow(); !locked || !leadsTo(*locked)) {
            return;
        }
        hold.emplace(*x);
        locked = lockedNow();
    }
    if (!locked) {
        return;
    }
    if (const std::optional<int> to = leadsTo(*locked)) {
        XkbLockGroup(dpy, XkbUseCoreKbd, static_cast<unsigned>(*to));
        XFlush(dpy);
    }
}

bool X11Input::focusStays(Text& text) {
    watch.hear();
    return keysReach(text);
}

void X11Input::confirmDelivered(Text& text) {
    XSync(x->display(), False);
    if (!lastRoundLived(text)) {
        guard->fallBack();
        throw Refusal::focusLeft;
    }
}

bool X11Input::lastRoundLived(Text& text) {
    if (guard->lived()) {
        text.delivered = text.units;
        return true;
    }
    // The keys that went out before the window ended went to its program, which may have read them.
    if (const std::size_t keys = guard->keysLived(); keys > 0 && keys <= text.roundUnits.size()) {
        text.delivered = text.roundUnits[keys - 1];
    }
    text.roundUnits.clear();
    text.units = text.delivered;
    return false;
}

bool X11Input::keysReach(Text& text) {
    // Round trips: an error of the last round's closing set has come with the first.
    const XConnection::KeyRoute route = x->keyRoute();
    if (!lastRoundLived(text)) {
        guard->fallBack();
        return false;
    }
    // Only what the watch has heard already: it is not asked, as it may be held out by the server.
    if (watch.program(text.reader) != text.program) {
        return false; // its window has ended
    }
    // With the focus set for the whole text, the keys reach the window only while the pointer is in it:
    // else they would go where it is.
    if (!guard->follows(route)) {
        return false;
    }
    // The focus left the window the text began in, if only for a moment: a dialog took it.
    guard->hearArrived();
    if (guard->leftTop() || guard->closed()) {
        return false;
    }
    if (route.target == text.target && guard->expects(route.focus)) {
        return true;
    }
    // Another window of the same program inside the same top-level window goes on (the focus moved
    // from one field to the next); another program, or another top-level window of the same program
    // (a dialog it opened), does not.
    if (route.target == None || route.target == x->root() || x->clientOf(route.target) != text.client ||
        !x->within(route.target, text.top)) {
        return false;
    }
    text.target = route.target;
    if (!guard->expects(route.focus)) {
        guard->begin(route, text.client, text.top);
        writeRecord();
    }
    return true;
}

void X11Input::awaitReading(Text& text) {
    const unsigned long reader = text.reader;
    // A program looks a key up when it reads the event, which may be well after the server has passed
    // it on, so waiting for the server is not enough: only the program's sign tells, and one that can
    // give none is not guessed at.
    auto settled = [&] { return watch.caughtUp(reader); };
    watch.hear();
    std::optional<std::chrono::steady_clock::time_point> grabbedUntil;
    // Once a grab that covered the program's window has ended, what shows of the window comes back a
    // moment later: the program is given the whole while it may take to answer, as if it could.
    bool afterGrab = false;
    while (!settled()) {
        if (afterGrab || watch.mayTell(reader)) {
            endWait(watch.lookAtKeys(*x, reader));
            watch.ask(*x);
            const auto began = std::chrono::steady_clock::now();
            endWait(watch.waitFor(
                *x, [&] { return settled() || (!afterGrab && !watch.mayTell(reader)); },
                [&] { return watch.giveUpAt(reader, began); }, true));
        }
        if (settled()) {
            break;
        }
        // Where the keys have gone elsewhere meanwhile, that is why the text stops.
        if (!focusStays(text)) {
            throw Refusal::focusLeft;
        }
        // While another client holds the keyboard (a screen locker over the program's window, say),
        // what the program shows or answers tells nothing of its reading: the grab is waited out, as
        // long as any, and the program asked again after.
        if (guard->grabsNow().keyboard &&
            whoseGrab(text.client, text.target, text.top, text.baseMods) == FocusGuard::Holder::elsewhere) {
            if (!grabbedUntil) {
                grabbedUntil = std::chrono::steady_clock::now() + responseWait;
            }
            awaitKeyboard(*grabbedUntil, text.baseMods, [&] {
                return whoseGrab(text.client, text.target, text.top, text.baseMods) ==
                       FocusGuard::Holder::program;
            });
            afterGrab = true;
            continue;
        }
        // What it has not read stays unread for it, whatever texts come next, until it gives a sign
        // or is seen reading again: a program that gives none may also be one that has stopped.
        const bool noSign = !watch.mayTell(reader);
        watch.giveUp(reader);
        if (noSign) {
            throw Refusal::noSign;
        }
        throw Refusal::notResponding;
    }
}

void X11Input::awaitReturnRead(Text& text) {
    text.afterReturn = false;
    awaitReading(text);
    // The program closed its window, if it did, before it gave its sign: a round trip brings the
    // server's notice of that, heard as the round looks.
    XSync(x->display(), False);
}

LentKeys::Place X11Input::lendAgain(unsigned long keysym, Text& text) {
    const unsigned long reader = text.reader;
    // The keys typed before are read first.
    awaitReading(text);
    const std::vector<LentKeys::Place> none;
    std::optional<LentKeys::Place> place = lent.place(keysym, reader, none);
    if (place) {
        return *place;
    }
    // Every place is held for other programs that have still to read it. Those that can tell are
    // waited for, each as long as it may take.
    watch.ask(*x);
    if (lent.holders(reader).empty()) {
        throw Refusal::noKey;
    }
    const auto began = std::chrono::steady_clock::now();
    auto due = [&] {
        ReaderWatch::TimePoint latest = began;
        for (const unsigned long holder : lent.holders(reader)) {
            if (watch.mayTell(holder)) {
                latest = std::max(latest, watch.giveUpAt(holder, began));
            }
        }
        return latest;
    };
    endWait(watch.waitFor(
        *x,
        [&] {
            place = lent.place(keysym, reader, none);
            return place.has_value();
        },
        due, true));
    if (!place) {
        const std::vector<unsigned long> holders = lent.holders(reader);
        if (holders.empty()) {
            throw Refusal::noKey;
        }
        const bool anyCanTell = std::any_of(holders.begin(), holders.end(),
                                            [&](unsigned long holder) { return watch.mayTell(holder); });
        throw anyCanTell ? Refusal::heldElsewhere : Refusal::heldNoSign;
    }
    return *place;
}

void X11Input::shutdown() {
    release();
    if (x && !x->lost()) {
        // Under the display's lock, the keys whose programs have read them go back, and what ended
        // helpers left is finished. Programs that can tell are given until `closeWait` to answer,
        // those seen on this machine that cannot until their keys have settled: then they count as
        // read, as between texts. A stop cannot cut it shorter. What is left, the record tells the
        // next helper.
        const auto limit = std::chrono::steady_clock::now() + closeWait;
        if (watch.waitFor(
                *x, [this] { return lock->tryTake(); }, [&] { return limit; }, false) ==
            ReaderWatch::Waited::done) {
            watch.allowExposures(true);
            tidyUp();
            XSync(x->display(), False);
            watch.ask(*x);
            // One seen stopped, or given up on, is not waited for.
            const auto start = std::chrono::steady_clock::now();
            auto due = [&] {
                ReaderWatch::TimePoint latest = start;
                for (const unsigned long reader : lent.unread()) {
                    if (watch.stopped(reader)) {
                        continue;
                    }
                    if (watch.mayTell(reader)) {
                        latest = limit;
                    } else if (watch.guessable(reader)) {
                        latest = std::max(latest, std::chrono::steady_clock::now() +
                                                      (watch.settledAt(reader) - clock()));
                    }
                }
                return std::min(latest, limit);
            };
            watch.waitFor(
                *x,
                [this] {
                    watch.assumeRead();
                    return lent.allRead() && !watch.asking();
                },
                due, false);
            giveBack();
            tidyUp();
            watch.allowExposures(false);
            lock->release();
        }
    }
    giveBack();
    watch.prune();
}

void X11Input::scroll(const QJsonObject& request) {
    requireTrusted();
    const double dx = finiteNumber(valueOr(request.value("dx"), 0), "dx", -2000, 2000);
    const double dy = finiteNumber(valueOr(request.value("dy"), 0), "dy", -2000, 2000);
    // One wheel click per 40 pixels; what is left over counts towards the next request.
    const struct {
        double delta;
        unsigned positive, negative;
    } axes[2] = {{dy, 4, 5}, {dx, 6, 7}};
    for (int axis = 0; axis < 2; ++axis) {
        scrollRemainder[axis] += std::trunc(axes[axis].delta);
        const int steps = static_cast<int>(scrollRemainder[axis] / wheelStep);
        scrollRemainder[axis] -= steps * wheelStep;
        const unsigned button = steps > 0 ? axes[axis].positive : axes[axis].negative;
        for (int i = 0; i < std::abs(steps); ++i) {
            XTestFakeButtonEvent(x->display(), button, True, CurrentTime);
            XTestFakeButtonEvent(x->display(), button, False, CurrentTime);
        }
    }
    XSync(x->display(), False);
}

void X11Input::space(const QString& direction) {
    requireTrusted();
    release();
    if (direction == "overview") {
        showOverview();
        return;
    }
    if (direction != "previous" && direction != "next") {
        throw DesktopFailure("Invalid Space direction");
    }
    Display* dpy = x->display();
    const Atom currentDesktop = XInternAtom(dpy, "_NET_CURRENT_DESKTOP", False);
    bool supported = false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, x->root(), XInternAtom(dpy, "_NET_SUPPORTED", False), 0, 4096, False, XA_ATOM,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const Atom* atoms = reinterpret_cast<Atom*>(data);
        supported = std::find(atoms, atoms + count, currentDesktop) != atoms + count;
    }
    if (data) {
        XFree(data);
    }
    const long current = x->cardinalProperty(x->root(), "_NET_CURRENT_DESKTOP");
    const long desktops = x->cardinalProperty(x->root(), "_NET_NUMBER_OF_DESKTOPS");
    if (!supported || current < 0 || desktops < 1) {
        throw DesktopFailure("Space switching is not available on this desktop");
    }
    const long target = current + (direction == "next" ? 1 : -1);
    if (target < 0 || target >= desktops) {
        return; // at the first or last desktop: nothing to the side, as with the other platform
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = x->root();
    event.xclient.message_type = currentDesktop;
    event.xclient.format = 32;
    event.xclient.data.l[0] = target;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, x->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(dpy, False);
}

void X11Input::release() {
    if (!connection()) {
        keys.clear();
        buttons.clear();
        holds.clear();
        return;
    }
    letGo();
    // What helpers that ended left held goes up too.
    tidyUp();
}

void X11Input::letGo() {
    if (holds.empty() && buttons.empty()) {
        keys.clear();
        return;
    }
    for (const auto& [keycode, count] : holds) {
        postKey(keycode, false);
    }
    holds.clear();
    keys.clear();
    for (int button : buttons) {
        postButton(button, false);
    }
    buttons.clear();
    XSync(x->display(), False);
    writeRecord();
}

} // namespace vld
