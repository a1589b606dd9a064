#include "X11Input.h"

#include "DesktopFailure.h"
#include "DesktopGeometry.h"
#include "KeyTable.h"
#include "NumericChecks.h"
#include "SessionBus.h"
#include "XConnection.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cmath>
#include <map>
#include <poll.h>
#include <thread>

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

} // namespace

X11Input::X11Input(Clock clock, std::chrono::milliseconds settle, std::string display)
    : clock(std::move(clock)), settle(settle), display(std::move(display)) {
    if (!this->clock) {
        this->clock = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
        };
    }
    giveBackTimer.setSingleShot(true);
    QObject::connect(&giveBackTimer, &QTimer::timeout, &giveBackTimer, [this] { giveBack(false); });
}

X11Input::~X11Input() {
    giveBack(false);
}

XConnection* X11Input::connection() {
    if (x && x->lost()) {
        x.reset();
        lent.clear();
        pingBeforeGiveBack = 0;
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
    // However typing ends, the keys it lent go back once the focused program has read what they
    // typed: it answers a ping when it has. Where it takes no pings, they keep their symbols for the
    // settle.
    giveBackTimer.stop();
    pingBeforeGiveBack = 0;
    askFocus = true;
    struct GiveBackLater {
        X11Input& input;
        ~GiveBackLater() {
            XSync(input.x->display(), False);
            if (!input.lent.empty()) {
                input.pingBeforeGiveBack = input.askFocus ? input.pingFocus() : 0;
                input.giveBackTimer.start(
                    static_cast<int>((input.pingBeforeGiveBack ? lateAnswerWait : input.settle).count()));
            }
        }
    } giveBackLater{*this};
    // Characters the keyboard has are typed on their own keys: a busy program that reads its keymap
    // late still finds the right symbol there. Line breaks and tabs are the Return and Tab keys, as
    // toolkits drop the characters' own symbols. Every other code point borrows a free key (one
    // keysym per X event: a character of several code points is typed as several keys).
    for (const char32_t codePoint : text.toUcs4()) {
        const unsigned long keysym = codePoint == '\n'   ? XK_Return
                                     : codePoint == '\t' ? XK_Tab
                                                         : 0x01000000 + codePoint;
        const unsigned long ownSymbol = codePoint >= 0x20 && codePoint <= 0x7e ? codePoint : keysym;
        if (const auto own = ownKey.find(ownSymbol); own != ownKey.end()) {
            const auto [keycode, shifted] = own->second;
            if (shifted) {
                postKey(shift, true);
            }
            postKey(keycode, true);
            postKey(keycode, false);
            if (shifted) {
                postKey(shift, false);
            }
            continue;
        }
        LentKey& key = lend(keysym, free, perKeycode);
        postKey(key.keycode, true);
        postKey(key.keycode, false);
        key.typed = clock();
        key.typing = ++lentTypings;
    }
}

X11Input::LentKey& X11Input::lend(unsigned long keysym, std::vector<unsigned>& free, int perKeycode) {
    const auto holding =
        std::find_if(lent.begin(), lent.end(), [keysym](const LentKey& key) { return key.keysym == keysym; });
    if (holding != lent.end()) {
        return *holding;
    }
    LentKey* key = nullptr;
    if (!free.empty()) {
        lent.push_back({free.back(), keysym, clock()});
        free.pop_back();
        key = &lent.back();
    } else if (!lent.empty()) {
        // Every spare key carries a symbol: the one typed longest ago takes the new one. A program
        // looks a key up when it reads the event, which may be well after the server has passed it
        // on, so waiting for the server is not enough: the focused program is asked whether it has
        // read it, and where it cannot say (no pings, or no answer even late), the key keeps its
        // symbol for the settle.
        key = &*std::min_element(lent.begin(), lent.end(),
                                 [](const LentKey& a, const LentKey& b) { return a.typing < b.typing; });
        if (key->typing > lentTypingsRead) {
            XSync(x->display(), False);
            const quint64 typedSoFar = lentTypings;
            const long ping = askFocus ? pingFocus() : 0;
            if (ping && answered(ping, lateAnswerWait)) {
                lentTypingsRead = typedSoFar;
            } else {
                askFocus = false;
                waitUntil(key->typed + settle);
            }
        }
        key->keysym = keysym;
    } else {
        throw DesktopFailure("No free key is left to type text on this display");
    }
    std::vector<KeySym> syms(static_cast<std::size_t>(perKeycode), keysym);
    XChangeKeyboardMapping(x->display(), static_cast<int>(key->keycode), perKeycode, syms.data(), 1);
    return *key;
}

void X11Input::giveBack(bool afterRead) {
    giveBackTimer.stop();
    const long pending = std::exchange(pingBeforeGiveBack, 0);
    if (lent.empty()) {
        return;
    }
    if (!x || x->lost()) {
        lent.clear();
        return;
    }
    Display* dpy = x->display();
    const LentKey& last = *std::max_element(
        lent.begin(), lent.end(), [](const LentKey& a, const LentKey& b) { return a.typing < b.typing; });
    if (afterRead && last.typing > lentTypingsRead) {
        XSync(dpy, False);
        const long ping = pending ? pending : pingFocus();
        if (!ping || !answered(ping, answerWait)) {
            waitUntil(last.typed + settle);
        }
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
            if (stillLent(map, minKeycode, maxKeycode, perKeycode, key.keycode, key.keysym)) {
                XChangeKeyboardMapping(dpy, static_cast<int>(key.keycode), perKeycode, none.data(), 1);
            }
        }
        XFree(map);
    }
    XSync(dpy, False);
    lent.clear();
}

long X11Input::pingFocus() {
    Display* dpy = x->display();
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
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
    // The answer goes to the root window. A connection of its own hears it there, and only while an
    // answer is awaited, so that this one does not collect every change of the screen's windows.
    if (!pongs || pongs->lost()) {
        pongArrival.reset();
        pongs = XConnection::open(display.empty() ? nullptr : display.c_str());
        if (!pongs) {
            return 0;
        }
        pongArrival =
            std::make_unique<QSocketNotifier>(ConnectionNumber(pongs->display()), QSocketNotifier::Read);
        QObject::connect(pongArrival.get(), &QSocketNotifier::activated, pongArrival.get(), [this] {
            if (answered(pingBeforeGiveBack, std::chrono::milliseconds(0))) {
                giveBack(false);
            }
            // The socket of a server that went away stays readable for good: watching it would
            // wake the helper again at once, for ever. The next ping opens a new listener.
            if (pongs->lost()) {
                pongArrival->setEnabled(false);
            }
        });
    }
    // Toolkits send it with either of these masks (Qt: structure, GTK: substructure).
    XSelectInput(pongs->display(), pongs->root(), StructureNotifyMask | SubstructureNotifyMask);
    XSync(pongs->display(), False);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = client;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = ++pings;
    event.xclient.data.l[2] = static_cast<long>(client);
    XSendEvent(dpy, client, False, NoEventMask, &event);
    XSync(dpy, False);
    return pings;
}

bool X11Input::answered(long id, std::chrono::milliseconds wait) {
    if (!pongs || pongs->lost()) {
        return false;
    }
    Display* listener = pongs->display();
    const Atom protocols = XInternAtom(listener, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(listener, "_NET_WM_PING", False);
    pollfd readable{ConnectionNumber(listener), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool heard = false;
    while (!heard && !pongs->lost()) {
        while (XPending(listener)) {
            XEvent answer;
            XNextEvent(listener, &answer);
            heard = heard ||
                    (id && answer.type == ClientMessage && answer.xclient.message_type == protocols &&
                     answer.xclient.data.l[0] == static_cast<long>(ping) && answer.xclient.data.l[1] == id);
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (heard || left.count() <= 0) {
            break;
        }
        poll(&readable, 1, static_cast<int>(left.count()));
    }
    if (heard || !pingBeforeGiveBack) {
        XSelectInput(listener, pongs->root(), NoEventMask);
        XFlush(listener);
    }
    return heard;
}

void X11Input::waitUntil(std::chrono::milliseconds time) {
    const std::chrono::milliseconds now = clock();
    if (time > now) {
        std::this_thread::sleep_for(time - now);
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
        giveBack(false);
        return;
    }
    letGo();
    giveBack(true);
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
