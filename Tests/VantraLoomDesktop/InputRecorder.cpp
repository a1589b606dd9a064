#include "InputRecorder.h"

#include "XConnection.h"

#include <algorithm>
#include <chrono>
#include <clocale>
#include <poll.h>
#include <string>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace vldtest {

InputRecorder::InputRecorder(const QString& display, bool takeFocus)
    : x(vld::XConnection::open(display.toLatin1().constData())) {
    if (!x) {
        return;
    }
    Display* dpy = x->display();
    // A toolkit asks to hear of keymap changes when it connects. Xlib left to itself asks only at the
    // first key it looks up, after reading the keymap, and until then hears of no change at all: a key
    // lent between that read and the asking would keep the symbol it had before (none, for a spare
    // key). One look-up now, its request sent, does both before anything types.
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
    XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(minKeycode), 0, 0);
    XSync(dpy, False);
    const Screen* screen = DefaultScreenOfDisplay(dpy);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | StructureNotifyMask;
    window = XCreateWindow(dpy, x->root(), 0, 0, static_cast<unsigned>(screen->width),
                           static_cast<unsigned>(screen->height), 0, CopyFromParent, InputOnly,
                           CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(dpy, window);
    XSync(dpy, False);
    if (takeFocus) {
        XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
    }
    XSync(dpy, False);
    // Like a toolkit's window, it answers the _NET_WM_PING of a program that wants to know it has read
    // its events.
    pongMask = SubstructureNotifyMask | SubstructureRedirectMask;
    protocolsAtom = XInternAtom(dpy, "WM_PROTOCOLS", False);
    pingAtom = XInternAtom(dpy, "_NET_WM_PING", False);
    Atom ping = pingAtom;
    XSetWMProtocols(dpy, window, &ping, 1);
    XSync(dpy, False);
    // xterm and st under C.UTF-8 with no input method server named: Xlib's built-in one. Only the
    // opening needs the locale; the input context keeps it.
    const std::string locale = setlocale(LC_CTYPE, nullptr);
    if (setlocale(LC_CTYPE, "C.UTF-8") && XSupportsLocale() && XSetLocaleModifiers("@im=none")) {
        inputMethod = XOpenIM(dpy, nullptr, nullptr, nullptr);
        if (inputMethod) {
            inputContext = XCreateIC(inputMethod, XNInputStyle, XIMPreeditNothing | XIMStatusNothing,
                                     XNClientWindow, window, XNFocusWindow, window, nullptr);
        }
    }
    setlocale(LC_CTYPE, locale.c_str());
    markerAtom = XInternAtom(dpy, "VL_TEST_RECORDER_MARKER", False);
    marker = vld::XConnection::open(display.toLatin1().constData());
    thread = std::thread([this] { run(); });
}

InputRecorder::~InputRecorder() {
    stopping = true;
    if (thread.joinable()) {
        thread.join();
    }
    if (inputContext) {
        XDestroyIC(inputContext);
    }
    if (inputMethod) {
        XCloseIM(inputMethod);
    }
}

void InputRecorder::run() {
    Display* dpy = x->display();
    pollfd wanted{ConnectionNumber(dpy), POLLIN, 0};
    while (!stopping && !x->lost()) {
        if (paused || std::chrono::steady_clock::now() < resumeAt.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (!XPending(dpy)) {
            poll(&wanted, 1, 20);
            continue;
        }
        XEvent event;
        XNextEvent(dpy, &event);
        Event recorded{};
        switch (event.type) {
        case ClientMessage:
            if (event.xclient.message_type == markerAtom) {
                markersSeen = event.xclient.data.l[0];
            } else if (event.xclient.message_type == protocolsAtom &&
                       static_cast<unsigned long>(event.xclient.data.l[0]) == pingAtom && answering) {
                event.xclient.window = x->root();
                XSendEvent(dpy, x->root(), False, pongMask, &event);
                XFlush(dpy);
            }
            continue;
        case MappingNotify:
            if (refreshing) {
                XRefreshKeyboardMapping(&event.xmapping);
            }
            continue;
        case KeyPress:
        case KeyRelease: {
            if (event.type == KeyPress && keyDelay.load().count() > 0) {
                std::this_thread::sleep_for(keyDelay.load());
            }
            recorded.kind = event.type == KeyPress ? Event::KeyDown : Event::KeyUp;
            char buffer[32];
            KeySym keysym = NoSymbol;
            const int length = XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
            recorded.keysym = keysym;
            // Toolkits take the character from the symbol: a Unicode symbol's code point, or a
            // Latin-1 symbol's, which is the symbol itself.
            const bool latin1 = (keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff);
            if (latin1 || (keysym >= 0x01000000 && keysym <= 0x0110ffff)) {
                const char32_t codePoint = static_cast<char32_t>(latin1 ? keysym : keysym - 0x01000000);
                recorded.text = QString::fromUcs4(&codePoint, 1);
            } else {
                recorded.text = QString::fromLatin1(buffer, length);
            }
            recorded.state = event.xkey.state;
            if (event.type == KeyPress && inputContext) {
                char utf8[64];
                KeySym ignored = NoSymbol;
                Status status = 0;
                const int count =
                    Xutf8LookupString(inputContext, &event.xkey, utf8, sizeof utf8, &ignored, &status);
                if (status == XLookupChars || status == XLookupBoth) {
                    recorded.bytes = QByteArray(utf8, count);
                }
            }
            break;
        }
        case ButtonPress:
        case ButtonRelease:
            recorded.kind = event.type == ButtonPress ? Event::ButtonDown : Event::ButtonUp;
            recorded.button = event.xbutton.button;
            recorded.x = event.xbutton.x_root;
            recorded.y = event.xbutton.y_root;
            recorded.state = event.xbutton.state;
            break;
        case MotionNotify:
            recorded.kind = Event::Moved;
            recorded.x = event.xmotion.x_root;
            recorded.y = event.xmotion.y_root;
            recorded.state = event.xmotion.state;
            break;
        default:
            continue;
        }
        {
            std::lock_guard guard(lock);
            events.push_back(recorded);
        }
    }
}

void InputRecorder::setTakesPings(bool takes) {
    Display* dpy = marker->display();
    if (takes) {
        Atom ping = pingAtom;
        XSetWMProtocols(dpy, window, &ping, 1);
    } else {
        XDeleteProperty(dpy, window, protocolsAtom);
    }
    XSync(dpy, False);
}

void InputRecorder::focus() {
    Display* dpy = marker->display();
    XRaiseWindow(dpy, window);
    XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
    XSync(dpy, False);
}

std::vector<InputRecorder::Event> InputRecorder::take(std::size_t count, int timeoutMs) {
    return takeWhen([count](const std::vector<Event>& recorded) { return recorded.size() >= count; },
                    timeoutMs);
}

std::vector<InputRecorder::Event> InputRecorder::takeTyped(std::size_t characters, int timeoutMs) {
    return takeWhen(
        [characters](const std::vector<Event>& recorded) {
            const auto typed = std::count_if(recorded.begin(), recorded.end(), [](const Event& event) {
                return event.kind == Event::KeyDown && (!event.text.isEmpty() || event.keysym == XK_Return);
            });
            return static_cast<std::size_t>(typed) >= characters;
        },
        timeoutMs);
}

std::vector<InputRecorder::Event>
InputRecorder::takeWhen(const std::function<bool(const std::vector<Event>&)>& enough, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard guard(lock);
            if (enough(events)) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard guard(lock);
    return std::exchange(events, {});
}

std::vector<InputRecorder::Event> InputRecorder::drain() {
    // Input the helper posted is with the server before its reply (it synchronises). A marker sent
    // now reaches our window after all the events that input made, so once the reading thread has
    // seen it, it has read them too.
    if (marker) {
        Display* dpy = marker->display();
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = markerAtom;
        event.xclient.format = 32;
        event.xclient.data.l[0] = ++markersSent;
        XSendEvent(dpy, window, False, NoEventMask, &event);
        XSync(dpy, False);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (markersSeen < markersSent && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::lock_guard guard(lock);
    return std::exchange(events, {});
}

} // namespace vldtest
