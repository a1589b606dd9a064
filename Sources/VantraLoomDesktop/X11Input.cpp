#include "X11Input.h"

#include "DesktopFailure.h"
#include "DesktopGeometry.h"
#include "KeyTable.h"
#include "NumericChecks.h"
#include "SessionBus.h"
#include "StopNotice.h"
#include "XConnection.h"

#include <QSocketNotifier>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>
#include <map>
#include <poll.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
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

// Whether `map` (the keymap from `minKeycode` to `maxKeycode`, `perKeycode` symbols a key) still
// gives `keycode` the symbol lent to it: a new keymap may have given the key symbols of its own.
bool stillLent(const KeySym* map, int minKeycode, int maxKeycode, int perKeycode, unsigned keycode,
               unsigned long keysym) {
    const int code = static_cast<int>(keycode);
    return map && code >= minKeycode && code <= maxKeycode &&
           map[(code - minKeycode) * perKeycode] == KeySym(keysym);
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

// The user-perceived characters that lie wholly within the first `units` UTF-16 units of `text`.
qsizetype wholeCharacters(const QString& text, qsizetype units) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    for (qsizetype at = finder.toNextBoundary(); at > 0 && at <= units; at = finder.toNextBoundary()) {
        ++count;
    }
    return count;
}

// Why a text stopped before its end.
enum class Refusal { notResponding, noKey };

} // namespace

X11Input::X11Input(Clock clock, std::chrono::milliseconds settle, std::string display, const StopNotice* stop)
    : clock(std::move(clock)), settle(settle), display(std::move(display)), stop(stop) {
    if (!this->clock) {
        this->clock = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
        };
    }
    giveBackTimer.setSingleShot(true);
    QObject::connect(&giveBackTimer, &QTimer::timeout, &giveBackTimer, [this] { giveBack(GiveBack::read); });
}

X11Input::~X11Input() {
    giveBack(GiveBack::now);
}

XConnection* X11Input::connection() {
    if (x && x->lost()) {
        x.reset();
        lent.clear();
        readers.clear();
        pingsOut.clear();
        giveBackTimer.stop();
    }
    if (!x) {
        x = XConnection::open(display.empty() ? nullptr : display.c_str());
        // Keys and buttons stay down on the server when the connection that pressed them breaks;
        // a new connection lets them go before anything else is sent.
        if (x) {
            letGo();
        }
    }
    return x.get();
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
        buttons.insert(button);
        mouse(button, true, point);
    } else if (action == "up") {
        buttons.erase(button);
        postButton(button, false);
    } else if (action == "click") {
        mouse(button, true, point);
        postButton(button, false);
    }
    XSync(dpy, False);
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
        }
        postKey(keycode, true);
    } else {
        if (keys.erase(code) && keycode) {
            --holds[keycode];
        }
        // Command and Control share one X key: it goes up with the last wire key that holds it.
        if (keycode && holds[keycode] <= 0) {
            holds.erase(keycode);
            postKey(keycode, false);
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
    Display* dpy = x->display();
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
    int perKeycode = 0;
    KeySym* map =
        XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &perKeycode);
    std::vector<unsigned> free;
    // Printable ASCII, Return and Tab the keyboard already has, on their plain or shifted level.
    std::map<unsigned long, std::pair<unsigned, bool>> ownKey;
    for (int keycode = minKeycode; map && keycode <= maxKeycode; ++keycode) {
        const KeySym* syms = map + (keycode - minKeycode) * perKeycode;
        if (std::all_of(syms, syms + perKeycode, [](KeySym sym) { return sym == NoSymbol; })) {
            free.push_back(static_cast<unsigned>(keycode));
        }
        for (int level = 0; level < std::min(perKeycode, 2); ++level) {
            const KeySym sym = syms[level];
            if (((sym >= 0x20 && sym <= 0x7e) || sym == XK_Return || sym == XK_Tab) && !ownKey.count(sym)) {
                ownKey[sym] = {static_cast<unsigned>(keycode), level == 1};
            }
        }
    }
    // A key lent before that shows another symbol now was taken back by a new keymap.
    std::erase_if(lent, [&](const LentKey& key) {
        return !stillLent(map, minKeycode, maxKeycode, perKeycode, key.keycode, key.keysym);
    });
    if (map) {
        XFree(map);
    }
    // A held modifier or lock (Caps Lock) would change what a key of the map types.
    XkbStateRec state{};
    const bool plainState = XkbGetState(dpy, XkbUseCoreKbd, &state) == Success && state.mods == 0;
    const unsigned shift = XKeysymToKeycode(dpy, XK_Shift_L);
    if (!plainState || !shift) {
        ownKey.clear();
    }
    // The program the text goes to, looked up at its first character off the keyboard.
    std::optional<unsigned long> reader;
    // However typing ends, the keys it lent go back once the programs they typed into have read them:
    // those that take pings say so by answering one. Keys typed where none is answered keep their
    // symbols for the settle.
    giveBackTimer.stop();
    struct GiveBackLater {
        X11Input& input;
        ~GiveBackLater() {
            if (input.x && !input.x->lost()) {
                XSync(input.x->display(), False);
                input.pingUnread();
                input.scheduleGiveBack();
            }
        }
    } giveBackLater{*this};
    // Characters the keyboard has are typed on their own keys: a busy program that reads its keymap
    // late still finds the right symbol there. Line breaks and tabs are the Return and Tab keys, as
    // toolkits drop the characters' own symbols. Every other code point borrows a free key (one
    // keysym per X event: a character of several code points is typed as several keys).
    //
    // Keys are typed in batches: every key a batch lends gets its symbol before the first of them is
    // typed. A plain Xlib program that leaves keymap changes to Xlib looks a changed key up again at
    // its next key, and forgets a change that reaches it while it does so: lent one at a time, a key
    // would keep the symbol it had before.
    struct Step {
        unsigned keycode;
        bool shifted;
        std::optional<std::size_t> lentKey; // index into `lent`
        qsizetype units;                    // UTF-16 units of its code point
    };
    std::vector<Step> batch;
    std::vector<std::size_t> batched;    // lent keys the batch is still to type
    std::vector<std::size_t> relabelled; // those of them whose symbol is still to be set
    qsizetype units = 0;                 // UTF-16 units of the code points typed
    auto typeBatch = [&] {
        for (const std::size_t index : relabelled) {
            std::vector<KeySym> syms(static_cast<std::size_t>(perKeycode), lent[index].keysym);
            XChangeKeyboardMapping(dpy, static_cast<int>(lent[index].keycode), perKeycode, syms.data(), 1);
        }
        relabelled.clear();
        for (const Step& step : batch) {
            if (step.shifted) {
                postKey(shift, true);
            }
            postKey(step.keycode, true);
            postKey(step.keycode, false);
            if (step.shifted) {
                postKey(shift, false);
            }
            units += step.units;
            if (step.lentKey) {
                LentKey& key = lent[*step.lentKey];
                key.typed = clock();
                key.typing = ++lentTypings;
                key.reader = *reader;
                if (*reader && lentTypings - readers[*reader].pinged >= pingEvery) {
                    ping(*reader);
                }
            }
        }
        batch.clear();
        batched.clear();
    };
    try {
        for (const char32_t codePoint : text.toUcs4()) {
            const unsigned long keysym = keysymFor(codePoint);
            const qsizetype codeUnits = codePoint > 0xffff ? 2 : 1;
            if (const auto own = ownKey.find(keysym); own != ownKey.end()) {
                batch.push_back({own->second.first, own->second.second, std::nullopt, codeUnits});
                continue;
            }
            if (!reader) {
                reader = focusedReader();
            }
            std::optional<std::size_t> index = lendAtOnce(keysym, free, *reader, batched, relabelled);
            if (!index) {
                typeBatch();
                index = lendAgain(keysym, *reader);
                relabelled.push_back(*index);
            }
            batch.push_back({lent[*index].keycode, false, index, codeUnits});
            batched.push_back(*index);
        }
        typeBatch();
    } catch (const Refusal& refusal) {
        const QString reason = refusal == Refusal::notResponding
                                   ? QStringLiteral("The focused program is not responding")
                                   : QStringLiteral("No free key is left to type text on this display");
        throw DesktopFailure(QStringLiteral("%1: typed %2 of %3 characters")
                                 .arg(reason)
                                 .arg(wholeCharacters(text, units))
                                 .arg(wholeCharacters(text, text.size())));
    }
}

std::optional<std::size_t> X11Input::lendAtOnce(unsigned long keysym, std::vector<unsigned>& free,
                                                unsigned long reader, const std::vector<std::size_t>& batched,
                                                std::vector<std::size_t>& relabelled) {
    const auto holding = std::find_if(lent.begin(), lent.end(), [&](const LentKey& key) {
        return key.keysym == keysym && available(key, reader);
    });
    if (holding != lent.end()) {
        return static_cast<std::size_t>(holding - lent.begin());
    }
    std::optional<std::size_t> index;
    if (!free.empty()) {
        lent.push_back({free.back(), keysym, clock()});
        free.pop_back();
        index = lent.size() - 1;
    } else {
        // Keys take new symbols only while the program reads none of its keys: a change that reached
        // it while it looks keys up could be forgotten. The batch's own keys are still to be typed.
        hearAnswers();
        auto inBatch = [&](std::size_t candidate) {
            return std::find(batched.begin(), batched.end(), candidate) != batched.end();
        };
        for (std::size_t candidate = 0; candidate < lent.size(); ++candidate) {
            const LentKey& key = lent[candidate];
            if (inBatch(candidate) || !available(key, reader)) {
                continue;
            }
            if (!isRead(key)) {
                return std::nullopt;
            }
            if (!index || key.typing < lent[*index].typing) {
                index = candidate;
            }
        }
        if (!index) {
            return std::nullopt;
        }
        lent[*index].keysym = keysym;
    }
    relabelled.push_back(*index);
    return index;
}

std::size_t X11Input::lendAgain(unsigned long keysym, unsigned long reader) {
    // Every spare key carries a symbol: once the program has read every key typed into it, the one
    // typed longest ago takes the new one. A program looks a key up when it reads the event, which
    // may be well after the server has passed it on, so waiting for the server is not enough: the
    // program is asked whether it has read them, and where it cannot say (it takes no pings), the keys
    // keep their symbols for the settle after the last of them was typed.
    hearAnswers();
    std::vector<LentKey*> candidates;
    for (LentKey& key : lent) {
        if (available(key, reader)) {
            candidates.push_back(&key);
        }
    }
    if (candidates.empty()) {
        throw Refusal::noKey;
    }
    auto allRead = [&] {
        return std::all_of(candidates.begin(), candidates.end(),
                           [this](const LentKey* key) { return isRead(*key); });
    };
    if (!allRead()) {
        XSync(x->display(), False);
        quint64 lastTyping = 0;
        std::chrono::milliseconds lastTyped{0};
        for (const LentKey* key : candidates) {
            if (isRead(*key)) {
                continue;
            }
            if (key->reader) {
                lastTyping = std::max(lastTyping, key->typing); // the program's own: others' are read
            } else {
                lastTyped = std::max(lastTyped, key->typed);
            }
        }
        if (lastTyping && readers[reader].pinged < lastTyping) {
            ping(reader);
        }
        const auto began = std::chrono::steady_clock::now();
        const std::chrono::milliseconds now = clock();
        const Waited waited = waitFor(
            allRead,
            [&] {
                return lastTyping ? std::max(began, readers[reader].heard) + responseWait
                                  : began + (lastTyped + settle - now);
            },
            true);
        if (waited == Waited::stopped) {
            throw DesktopStopped();
        }
        if (!allRead()) {
            if (lastTyping && readers[reader].read < lastTyping) {
                throw Refusal::notResponding;
            }
            // What is left are keys the program could not say it read: they have kept their symbols
            // for the settle.
        }
    }
    LentKey* key =
        *std::min_element(candidates.begin(), candidates.end(),
                          [](const LentKey* a, const LentKey* b) { return a->typing < b->typing; });
    key->keysym = keysym;
    return static_cast<std::size_t>(key - lent.data());
}

bool X11Input::available(const LentKey& key, unsigned long reader) const {
    return !key.reader || key.reader == reader || isRead(key);
}

bool X11Input::isRead(const LentKey& key) const {
    if (!key.reader) {
        return clock() >= key.typed + settle;
    }
    const auto program = readers.find(key.reader);
    return program != readers.end() && program->second.read >= key.typing;
}

void X11Input::pingUnread() {
    std::map<unsigned long, quint64> lastTyped;
    for (const LentKey& key : lent) {
        if (key.reader && !isRead(key)) {
            lastTyped[key.reader] = std::max(lastTyped[key.reader], key.typing);
        }
    }
    for (const auto& [reader, typing] : lastTyped) {
        if (readers[reader].pinged < typing) {
            ping(reader);
        }
    }
}

void X11Input::scheduleGiveBack() {
    if (lent.empty()) {
        giveBackTimer.stop();
        return;
    }
    const std::chrono::milliseconds now = clock();
    std::chrono::milliseconds earliest = std::chrono::milliseconds::max();
    for (const LentKey& key : lent) {
        earliest = std::min(earliest, isRead(key) ? now : key.typed + (key.reader ? lateAnswerWait : settle));
    }
    giveBackTimer.start(static_cast<int>(std::max(std::chrono::milliseconds(0), earliest - now).count()));
}

void X11Input::giveBack(GiveBack which) {
    giveBackTimer.stop();
    if (lent.empty()) {
        return;
    }
    if (!x || x->lost()) {
        lent.clear();
        return;
    }
    Display* dpy = x->display();
    if (which == GiveBack::afterRead) {
        XSync(dpy, False);
        pingUnread();
        // Once the helper is stopping, the wait is a short one, which the stop cannot cut shorter.
        const bool stopping = stop && stop->raised();
        const auto deadline = std::chrono::steady_clock::now() + (stopping ? stoppingWait : answerWait);
        waitFor(
            [this] {
                return std::all_of(lent.begin(), lent.end(),
                                   [this](const LentKey& key) { return isRead(key); });
            },
            [deadline] { return deadline; }, !stopping);
    }
    hearAnswers();
    const std::chrono::milliseconds now = clock();
    auto goes = [&](const LentKey& key) {
        return which != GiveBack::read || isRead(key) || now >= key.typed + lateAnswerWait;
    };
    if (std::none_of(lent.begin(), lent.end(), goes)) {
        scheduleGiveBack();
        return;
    }
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
    int perKeycode = 0;
    KeySym* map =
        XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &perKeycode);
    if (map) {
        std::vector<KeySym> none(static_cast<std::size_t>(perKeycode), NoSymbol);
        for (const LentKey& key : lent) {
            // Symbols a new keymap gave the key meanwhile stay.
            if (goes(key) && stillLent(map, minKeycode, maxKeycode, perKeycode, key.keycode, key.keysym)) {
                XChangeKeyboardMapping(dpy, static_cast<int>(key.keycode), perKeycode, none.data(), 1);
            }
        }
        XFree(map);
    }
    XSync(dpy, False);
    std::erase_if(lent, goes);
    // Programs with no key left to read are asked nothing more.
    std::erase_if(readers, [this](const auto& program) {
        return std::none_of(lent.begin(), lent.end(),
                            [&](const LentKey& key) { return key.reader == program.first; });
    });
    std::erase_if(pingsOut, [this](const auto& ping) { return !readers.count(ping.second.first); });
    hearAnswers();
    scheduleGiveBack();
}

unsigned long X11Input::focusedReader() {
    Display* dpy = x->display();
    const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    // The focus may be on a window inside the one that speaks for the program.
    Window client = None;
    for (Window window = focus; window != None && window != PointerRoot && window != x->root();) {
        Atom* supported = nullptr;
        int count = 0;
        if (XGetWMProtocols(dpy, window, &supported, &count)) {
            const bool pingable = std::find(supported, supported + count, ping) != supported + count;
            XFree(supported);
            if (pingable) {
                client = window;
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
    if (client == None) {
        return 0;
    }
    // The answers go to the root window. A connection of its own hears them there, and only while
    // answers are awaited, so that this one does not collect every change of the screen's windows.
    // Without it nothing could be heard: the program counts as one that takes no pings.
    if (!pongs || pongs->lost()) {
        pongArrival.reset();
        pongs = XConnection::open(display.empty() ? nullptr : display.c_str());
        if (!pongs) {
            return 0;
        }
        pongArrival =
            std::make_unique<QSocketNotifier>(ConnectionNumber(pongs->display()), QSocketNotifier::Read);
        listening = false;
        QObject::connect(pongArrival.get(), &QSocketNotifier::activated, pongArrival.get(), [this] {
            hearAnswers();
            giveBack(GiveBack::read);
            // The socket of a server that went away stays readable for good: watching it would
            // wake the helper again at once, for ever. The next text opens a new listener.
            if (pongs->lost()) {
                pongArrival->setEnabled(false);
            }
        });
    }
    return client;
}

void X11Input::ping(unsigned long reader) {
    Display* dpy = x->display();
    Reader& program = readers[reader];
    program.pinged = lentTypings;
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
    x->takeError();
    XSendEvent(dpy, reader, False, NoEventMask, &event);
    if (x->takeError() == BadWindow) {
        // The program's window is gone: nothing more will read what was typed into it.
        program.read = lentTypings;
        return;
    }
    pingsOut[pings] = {reader, lentTypings};
}

void X11Input::hearAnswers() {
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
        const auto [reader, typings] = answered->second;
        Reader& program = readers[reader];
        program.read = std::max(program.read, typings);
        program.heard = std::chrono::steady_clock::now();
        std::erase_if(pingsOut, [&, reader = reader, id = answered->first](const auto& out) {
            return out.second.first == reader && out.first <= id;
        });
    }
    if (listening && pingsOut.empty() && !pongs->lost()) {
        XSelectInput(listener, pongs->root(), NoEventMask);
        XFlush(listener);
        listening = false;
    }
}

X11Input::Waited X11Input::waitFor(const std::function<bool()>& done,
                                   const std::function<std::chrono::steady_clock::time_point()>& deadline,
                                   bool stoppable) {
    stoppable = stoppable && stop;
    while (true) {
        if (stoppable && stop->raised()) {
            return Waited::stopped;
        }
        hearAnswers();
        if (done()) {
            return Waited::done;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto until = deadline();
        if (now >= until || x->lost()) {
            return Waited::gaveUp;
        }
        pollfd wanted[2] = {
            {pongs && !pongs->lost() && !pingsOut.empty() ? ConnectionNumber(pongs->display()) : -1, POLLIN,
             0},
            {stoppable ? stop->descriptor() : -1, POLLIN, 0},
        };
        poll(wanted, 2, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    }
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
        giveBack(GiveBack::now);
        return;
    }
    letGo();
    giveBack(GiveBack::afterRead);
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
}

} // namespace vld
