#include "Support/X11Windows.h"

#include "Support/XErrorTrap.h"

#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace vltest {

X11Windows::X11Windows(const QString& display) {
    const QByteArray name = display.toLocal8Bit();
    m_display = XOpenDisplay(display.isEmpty() ? nullptr : name.constData());
}

X11Windows::~X11Windows() {
    if (m_display) {
        XCloseDisplay(m_display);
    }
}

QRect X11Windows::screen() const {
    if (!m_display) {
        return {};
    }
    const int number = DefaultScreen(m_display);
    return {0, 0, DisplayWidth(m_display, number), DisplayHeight(m_display, number)};
}

std::optional<QString> X11Windows::title(unsigned long window) const {
    if (!m_display) {
        return std::nullopt;
    }
    XErrorTrap trap(m_display);
    QString text;
    // _NET_WM_NAME is UTF-8; WM_NAME is what a program without EWMH names sets.
    const Atom netName = XInternAtom(m_display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    char* name = nullptr;
    if (XGetWindowProperty(m_display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
        XFree(data);
    } else if (XFetchName(m_display, window, &name) && name) {
        text = QString::fromLocal8Bit(name);
        XFree(name);
    }
    if (trap.windowGone()) {
        return std::nullopt;
    }
    return text;
}

unsigned long X11Windows::find(unsigned long parent, const QString& wanted, int depth) const {
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(m_display, parent, &root, &up, &children, &count)) {
        return 0;
    }
    Window found = 0;
    // Topmost first: a window manager's frames and the program's windows are both searched.
    for (int i = int(count) - 1; i >= 0 && !found; --i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(m_display, children[i], &attributes) ||
            attributes.map_state != IsViewable) {
            continue;
        }
        const std::optional<QString> name = title(children[i]);
        if (!name) {
            continue;
        }
        if (name->startsWith(wanted)) {
            found = children[i];
        } else if (depth < 3) {
            found = find(children[i], wanted, depth + 1);
        }
    }
    if (children) {
        XFree(children);
    }
    return found;
}

void X11Windows::sendToRoot(unsigned long window, const char* type, const QList<long>& data) const {
    if (!m_display) {
        return;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(m_display, type, False);
    event.xclient.format = 32;
    for (int i = 0; i < data.size() && i < 5; ++i) {
        event.xclient.data.l[i] = data[i];
    }
    XSendEvent(m_display, DefaultRootWindow(m_display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(m_display);
}

// Source 2 in each request: a pager or taskbar, whose requests the window manager follows.
void X11Windows::activate(unsigned long window) const {
    sendToRoot(window, "_NET_ACTIVE_WINDOW", {2, CurrentTime});
}

void X11Windows::switchToDesktop(unsigned long desktop) const {
    if (m_display) {
        sendToRoot(DefaultRootWindow(m_display), "_NET_CURRENT_DESKTOP", {long(desktop), CurrentTime});
    }
}

void X11Windows::moveToDesktop(unsigned long window, unsigned long desktop) const {
    sendToRoot(window, "_NET_WM_DESKTOP", {long(desktop), 2});
}

std::optional<unsigned long> X11Windows::cardinal(unsigned long window, const char* name) const {
    if (!m_display) {
        return std::nullopt;
    }
    XErrorTrap trap(m_display);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(m_display, window, XInternAtom(m_display, name, False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data) {
        if (type == XA_CARDINAL && format == 32 && count == 1) {
            value = *reinterpret_cast<const unsigned long*>(data) & 0xFFFFFFFFul;
        }
        XFree(data);
    }
    return trap.windowGone() ? std::nullopt : value;
}

std::optional<unsigned long> X11Windows::currentDesktop() const {
    return m_display ? cardinal(DefaultRootWindow(m_display), "_NET_CURRENT_DESKTOP") : std::nullopt;
}

std::optional<unsigned long> X11Windows::desktopOf(unsigned long window) const {
    return cardinal(window, "_NET_WM_DESKTOP");
}

std::optional<QRect> X11Windows::window(const QString& wanted) const {
    if (!m_display || wanted.isEmpty()) {
        return std::nullopt;
    }
    XErrorTrap trap(m_display);
    const Window root = DefaultRootWindow(m_display);
    const Window found = find(root, wanted, 0);
    XWindowAttributes attributes;
    if (!found || !XGetWindowAttributes(m_display, found, &attributes)) {
        return std::nullopt;
    }
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(m_display, found, root, 0, 0, &x, &y, &child)) {
        return std::nullopt;
    }
    return QRect(x, y, attributes.width, attributes.height);
}

bool X11Windows::hasFocus(const QString& wanted) const {
    if (!m_display) {
        return false;
    }
    XErrorTrap trap(m_display);
    const Window target = find(DefaultRootWindow(m_display), wanted, 0);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(m_display, &focus, &revert);
    // The focus may sit on a window inside the titled one: walk up from it.
    for (int depth = 0; target && focus > PointerRoot && depth < 16; ++depth) {
        if (focus == target) {
            return true;
        }
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(m_display, focus, &root, &parent, &children, &count)) {
            return false;
        }
        if (children) {
            XFree(children);
        }
        if (parent == root) {
            return false;
        }
        focus = parent;
    }
    return false;
}

bool X11Windows::pressKey(unsigned long keysym) const {
    return pressKeys({keysym});
}

bool X11Windows::pressKeys(const QList<unsigned long>& keysyms) const {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!m_display || !XTestQueryExtension(m_display, &event, &error, &major, &minor)) {
        return false;
    }
    QList<KeyCode> codes;
    for (const unsigned long keysym : keysyms) {
        const KeyCode code = XKeysymToKeycode(m_display, keysym);
        if (code == 0) {
            return false;
        }
        codes << code;
    }
    for (const KeyCode code : codes) {
        XTestFakeKeyEvent(m_display, code, True, CurrentTime);
    }
    for (auto code = codes.crbegin(); code != codes.crend(); ++code) {
        XTestFakeKeyEvent(m_display, *code, False, CurrentTime);
    }
    XSync(m_display, False);
    return true;
}

QList<unsigned long> X11Windows::rootWindows(const char* name) const {
    QList<unsigned long> windows;
    if (!m_display) {
        return windows;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_display, DefaultRootWindow(m_display), XInternAtom(m_display, name, False), 0,
                           4096, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data) {
        if (type == XA_WINDOW && format == 32) {
            // Format 32 comes as longs, whatever their size.
            const auto* ids = reinterpret_cast<const unsigned long*>(data);
            windows = QList<unsigned long>(ids, ids + count);
        }
        XFree(data);
    }
    return windows;
}

bool X11Windows::hasWindowManager() const {
    return !rootWindows("_NET_SUPPORTING_WM_CHECK").isEmpty();
}

bool X11Windows::windowManagerAnswers() const {
    if (!m_display) {
        return false;
    }
    if (m_asking == 0) {
        m_asking = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
    }
    if (cardinal(m_asking, "_NET_FRAME_EXTENTS")) {
        return true;
    }
    sendToRoot(m_asking, "_NET_REQUEST_FRAME_EXTENTS", {});
    return false;
}

unsigned long X11Windows::activeWindow() const {
    const QList<unsigned long> active = rootWindows("_NET_ACTIVE_WINDOW");
    return active.isEmpty() ? 0 : active.first();
}

QList<unsigned long> X11Windows::stackingOrder() const {
    return rootWindows("_NET_CLIENT_LIST_STACKING");
}

unsigned long X11Windows::transientFor(unsigned long window) const {
    if (!m_display) {
        return 0;
    }
    XErrorTrap trap(m_display);
    Window parent = None;
    if (!XGetTransientForHint(m_display, window, &parent) || trap.windowGone()) {
        return 0;
    }
    return parent;
}

QImage X11Windows::grab(const QRect& wanted) const {
    const QRect rect = wanted & screen();
    if (!m_display || rect.isEmpty()) {
        return {};
    }
    XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), rect.x(), rect.y(),
                              unsigned(rect.width()), unsigned(rect.height()), AllPlanes, ZPixmap);
    if (!image) {
        return {};
    }
    QImage out(rect.size(), QImage::Format_RGB32);
    for (int y = 0; y < rect.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < rect.width(); ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            line[x] = qRgb(int((pixel & image->red_mask) >> 16), int((pixel & image->green_mask) >> 8),
                           int(pixel & image->blue_mask));
        }
    }
    XDestroyImage(image);
    return out;
}

std::optional<QRect> X11Windows::waitForWindow(const QString& wanted, int timeoutMs, bool focused) const {
    std::optional<QRect> rect;
    const bool found = QTest::qWaitFor(
        [&] {
            rect = window(wanted);
            return rect && (!focused || hasFocus(wanted));
        },
        timeoutMs);
    return found ? rect : std::nullopt;
}

} // namespace vltest
