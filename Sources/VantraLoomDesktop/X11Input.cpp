#include "X11Input.h"

#include "DesktopFailure.h"
#include "DesktopGeometry.h"
#include "KeyTable.h"
#include "NumericChecks.h"
#include "SessionBus.h"
#include "XConnection.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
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

} // namespace

X11Input::X11Input(Clock clock, std::chrono::milliseconds settle, std::string display)
    : clock(std::move(clock)), settle(settle), display(std::move(display)) {
    if (!this->clock) {
        this->clock = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
        };
    }
}

X11Input::~X11Input() = default;

XConnection* X11Input::connection() {
    if (x && x->lost()) {
        x.reset();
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
    std::vector<unsigned> spare;
    // Printable ASCII the keyboard already has, on its plain or its shifted level.
    std::map<unsigned, std::pair<unsigned, bool>> ownKey;
    for (int keycode = minKeycode; map && keycode <= maxKeycode; ++keycode) {
        const KeySym* syms = map + (keycode - minKeycode) * perKeycode;
        if (std::all_of(syms, syms + perKeycode, [](KeySym sym) { return sym == NoSymbol; })) {
            spare.push_back(static_cast<unsigned>(keycode));
        }
        for (int level = 0; level < std::min(perKeycode, 2); ++level) {
            if (syms[level] >= 0x20 && syms[level] <= 0x7e && !ownKey.count(unsigned(syms[level]))) {
                ownKey[unsigned(syms[level])] = {static_cast<unsigned>(keycode), level == 1};
            }
        }
    }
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
    // Characters the keyboard has are typed on their own keys: a busy program that reads its
    // keymap late still finds the right symbol there. Only the others borrow free keys, which go
    // back to having no symbols after a short settle. One keysym per X event: a character of several
    // code points is typed as several keys. Borrowed code points go out in batches of as many
    // distinct ones as there are free keys.
    std::vector<unsigned> batch;
    std::set<unsigned> distinct;
    const auto flush = [&] {
        if (batch.empty()) {
            return;
        }
        if (spare.empty()) {
            throw DesktopFailure("No free key is left to type text on this display");
        }
        typeBatch(batch, spare, perKeycode);
        batch.clear();
        distinct.clear();
    };
    for (const char32_t codePoint : text.toUcs4()) {
        if (const auto own = ownKey.find(codePoint); own != ownKey.end()) {
            flush();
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
        if (!distinct.count(codePoint) && distinct.size() == spare.size()) {
            flush();
        }
        distinct.insert(codePoint);
        batch.push_back(codePoint);
    }
    flush();
    XSync(dpy, False);
}

void X11Input::typeBatch(const std::vector<unsigned>& codePoints, const std::vector<unsigned>& spare,
                         int perKeycode) {
    Display* dpy = x->display();
    std::map<unsigned, unsigned> keycodeOf;
    for (unsigned codePoint : codePoints) {
        if (keycodeOf.count(codePoint)) {
            continue;
        }
        const unsigned keycode = spare[keycodeOf.size()];
        keycodeOf[codePoint] = keycode;
        std::vector<KeySym> syms(static_cast<std::size_t>(perKeycode), 0x01000000 + codePoint);
        XChangeKeyboardMapping(dpy, static_cast<int>(keycode), perKeycode, syms.data(), 1);
    }
    XSync(dpy, False);
    // Whatever happens below, the keys go back to having no symbols before the request returns.
    struct Restore {
        Display* dpy;
        const std::map<unsigned, unsigned>& keycodes;
        int perKeycode;
        std::chrono::milliseconds settle;
        ~Restore() {
            std::this_thread::sleep_for(settle);
            std::vector<KeySym> none(static_cast<std::size_t>(perKeycode), NoSymbol);
            for (const auto& [codePoint, keycode] : keycodes) {
                XChangeKeyboardMapping(dpy, static_cast<int>(keycode), perKeycode, none.data(), 1);
            }
            XSync(dpy, False);
        }
    } restore{dpy, keycodeOf, perKeycode, settle};
    for (unsigned codePoint : codePoints) {
        postKey(keycodeOf[codePoint], true);
        postKey(keycodeOf[codePoint], false);
    }
    XSync(dpy, False);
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
