#include "XConnection.h"

#include "LocalClient.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace vld {
namespace {

// Protocol errors are recorded per connection rather than ending the process (Xlib's default). Only
// the first until it is taken: that is all a check asks, and errors nobody checks for (a window gone
// under a request) then keep no more than one place per connection.
std::mutex errorLock;
std::vector<std::pair<Display*, int>> errors;
struct Watched {
    Display* dpy;
    unsigned long first;
    unsigned long last;
    std::optional<unsigned long> failed; // the first of them that got an error
};
std::vector<Watched> watched; // a span of requests per connection whose errors are asked for

int recordError(Display* dpy, XErrorEvent* event) {
    std::lock_guard guard(errorLock);
    for (Watched& request : watched) {
        if (request.dpy == dpy && event->serial >= request.first && event->serial <= request.last) {
            if (!request.failed || event->serial < *request.failed) {
                request.failed = event->serial;
            }
            return 0;
        }
    }
    if (std::none_of(errors.begin(), errors.end(), [dpy](const auto& entry) { return entry.first == dpy; })) {
        errors.emplace_back(dpy, event->error_code);
    }
    return 0;
}

// Quiet: the helper writes nothing to standard error. The exit handler below marks the loss.
int quietIOError(Display*) {
    return 0;
}

void ioExitHandler(Display*, void* data) {
    static_cast<std::atomic<bool>*>(data)->store(true);
}

} // namespace

std::unique_ptr<XConnection> XConnection::open(const char* name) {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(recordError);
        XSetIOErrorHandler(quietIOError);
    });
    Display* dpy = XOpenDisplay(name);
    if (!dpy) {
        return nullptr;
    }
    return std::unique_ptr<XConnection>(new XConnection(dpy));
}

XConnection::XConnection(Display* dpy) : dpy(dpy) {
    XSetIOErrorExitHandler(dpy, ioExitHandler, &lostFlag);
}

XConnection::~XConnection() {
    // Closing a connection whose server is gone would only raise the I/O error again.
    if (!lost()) {
        XCloseDisplay(dpy);
    }
    // After the close, whose last round trip may bring errors too: a later connection can be given
    // the same address.
    std::lock_guard guard(errorLock);
    std::erase_if(errors, [this](const auto& entry) { return entry.first == dpy; });
    std::erase_if(watched, [this](const Watched& request) { return request.dpy == dpy; });
}

unsigned long XConnection::nextRequest() const {
    return NextRequest(dpy);
}

void XConnection::watchRequests(unsigned long first) {
    std::lock_guard guard(errorLock);
    std::erase_if(watched, [this](const Watched& request) { return request.dpy == dpy; });
    watched.push_back({dpy, first, std::numeric_limits<unsigned long>::max(), std::nullopt});
}

void XConnection::endWatchAfter(unsigned long last) {
    std::lock_guard guard(errorLock);
    for (Watched& request : watched) {
        if (request.dpy == dpy) {
            request.last = last;
        }
    }
}

std::optional<unsigned long> XConnection::watchedFailure() {
    std::lock_guard guard(errorLock);
    const auto request = std::find_if(watched.begin(), watched.end(),
                                      [this](const Watched& entry) { return entry.dpy == dpy; });
    if (request == watched.end()) {
        return std::nullopt;
    }
    const std::optional<unsigned long> failed = request->failed;
    watched.erase(request);
    return failed;
}

unsigned long XConnection::serverTime() {
    if (lost()) {
        return CurrentTime;
    }
    const Atom stamp = XInternAtom(dpy, "_VANTRALOOM_TIME", False);
    if (!clockWindow) {
        // Never mapped: nothing shows it, and it takes no input. Its property changes come back stamped.
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        clockWindow = XCreateWindow(dpy, root(), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask,
                                    &attributes);
    }
    const long none = 0;
    XChangeProperty(dpy, clockWindow, stamp, XA_CARDINAL, 32, PropModeAppend,
                    reinterpret_cast<const unsigned char*>(&none), 0);
    XSync(dpy, False);
    XEvent event;
    unsigned long time = CurrentTime;
    while (XCheckTypedWindowEvent(dpy, clockWindow, PropertyNotify, &event)) {
        time = event.xproperty.time;
    }
    return time;
}

XConnection::Hold::Hold(XConnection& x) : x(x) {
    if (!x.lost()) {
        XGrabServer(x.dpy);
    }
}

XConnection::Hold::~Hold() {
    if (!x.lost()) {
        XUngrabServer(x.dpy);
        XFlush(x.dpy);
    }
}

unsigned long XConnection::root() const {
    return DefaultRootWindow(dpy);
}

int XConnection::takeError() {
    if (!lost()) {
        XSync(dpy, False);
    }
    std::lock_guard guard(errorLock);
    const auto recorded =
        std::find_if(errors.begin(), errors.end(), [this](const auto& entry) { return entry.first == dpy; });
    if (recorded == errors.end()) {
        return 0;
    }
    const int first = recorded->second;
    errors.erase(recorded);
    return first;
}

std::vector<Monitor> XConnection::monitors() {
    std::vector<Monitor> result;
    if (lost()) {
        return result;
    }
    int eventBase = 0, errorBase = 0;
    if (!XRRQueryExtension(dpy, &eventBase, &errorBase)) {
        return result;
    }
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(dpy, root(), True, &count);
    if (!list || lost()) {
        return result;
    }
    for (int i = 0; i < count; ++i) {
        Monitor monitor;
        monitor.id = static_cast<quint32>(list[i].name);
        if (char* name = XGetAtomName(dpy, list[i].name)) {
            monitor.name = QString::fromUtf8(name);
            XFree(name);
        }
        monitor.rect = QRect(list[i].x, list[i].y, list[i].width, list[i].height);
        monitor.primary = list[i].primary;
        if (monitor.id != 0) {
            result.push_back(monitor);
        }
    }
    XRRFreeMonitors(list);
    takeError();
    return result;
}

bool XConnection::hasXTest() {
    if (lost()) {
        return false;
    }
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return XTestQueryExtension(dpy, &eventBase, &errorBase, &major, &minor);
}

long XConnection::cardinalProperty(unsigned long window, const char* name, const char* type) {
    if (lost()) {
        return -1;
    }
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(dpy, window, XInternAtom(dpy, name, False), 0, 1, False,
                           XInternAtom(dpy, type, False), &actualType, &format, &count, &after,
                           &data) == Success &&
        data && count == 1 && format == 32) {
        value = *reinterpret_cast<long*>(data);
    }
    if (data) {
        XFree(data);
    }
    takeError();
    return value;
}

unsigned long XConnection::windowManagerWindow() {
    const long check = cardinalProperty(root(), "_NET_SUPPORTING_WM_CHECK", "WINDOW");
    if (check <= 0 ||
        cardinalProperty(static_cast<unsigned long>(check), "_NET_SUPPORTING_WM_CHECK", "WINDOW") != check) {
        return 0;
    }
    return static_cast<unsigned long>(check);
}

unsigned long XConnection::clientOf(unsigned long window) {
    int event = 0, error = 0;
    if (!XResQueryExtension(dpy, &event, &error)) {
        return window;
    }
    XResClientIdSpec spec{window, XRES_CLIENT_ID_XID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    unsigned long client = 0;
    takeError();
    if (XResQueryClientIds(dpy, 1, &spec, &count, &values) == Success) {
        for (long i = 0; i < count; ++i) {
            if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_XID) {
                client = values[i].spec.client;
            }
        }
        XResClientIdsDestroy(count, values);
    }
    takeError(); // a window gone meanwhile belongs to no client
    return client;
}

XConnection::KeyRoute XConnection::keyRoute() {
    KeyRoute route;
    Window focus = None;
    XGetInputFocus(dpy, &focus, &route.revert);
    route.focus = focus;
    if (focus == None) {
        return route;
    }
    // The deepest window under the pointer, and the windows it lies in; None where the pointer is on
    // another screen.
    Window under = None;
    bool inFocus = false;
    for (Window at = root(), child = None;; at = child) {
        Window rootReturn = None;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(dpy, at, &rootReturn, &child, &rootX, &rootY, &x, &y, &mask)) {
            break;
        }
        under = at;
        inFocus = inFocus || at == focus;
        if (child == None) {
            break;
        }
    }
    if (focus == PointerRoot || focus == root()) {
        route.target = under != None ? under : root();
        route.pointerInside = true;
        return route;
    }
    // Inside the focus window, the window under the pointer has the keys.
    route.pointerInside = inFocus && under != None;
    route.target = route.pointerInside ? under : focus;
    return route;
}

unsigned long XConnection::parentOf(unsigned long window) {
    Window rootReturn = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, window, &rootReturn, &parent, &children, &count)) {
        return None;
    }
    if (children) {
        XFree(children);
    }
    return parent;
}

unsigned long XConnection::topLevelOf(unsigned long window) {
    unsigned long at = window;
    for (unsigned long parent = parentOf(at); parent != None && parent != root(); parent = parentOf(at)) {
        at = parent;
    }
    takeError(); // a window gone meanwhile
    return at;
}

bool XConnection::within(unsigned long window, unsigned long ancestor) {
    bool inside = false;
    for (unsigned long at = window; at != None && at != root(); at = parentOf(at)) {
        if (at == ancestor) {
            inside = true;
            break;
        }
    }
    takeError(); // a window gone meanwhile
    return inside;
}

std::optional<qint32> XConnection::activeWindowPid() {
    const long window = cardinalProperty(root(), "_NET_ACTIVE_WINDOW", "WINDOW");
    if (window <= 0) {
        return std::nullopt;
    }
    const long pid = cardinalProperty(static_cast<unsigned long>(window), "_NET_WM_PID");
    return pid > 0 ? std::optional<qint32>(static_cast<qint32>(pid)) : std::nullopt;
}

long XConnection::processOf(unsigned long id) {
    int event = 0, error = 0, major = 0, minor = 0;
    // Told from X-Resource 1.2 on.
    if (lost() || !XResQueryExtension(dpy, &event, &error) || !XResQueryVersion(dpy, &major, &minor) ||
        (major == 1 && minor < 2)) {
        return 0;
    }
    XResClientIdSpec spec{id, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    long pid = 0;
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

const std::optional<std::string>& XConnection::localServer() {
    if (!server) {
        std::optional<std::string> name = LocalClient::serverName(ConnectionNumber(dpy));
        // An id of this connection's own range names this connection's client.
        if (name && processOf(XAllocID(dpy)) != getpid()) {
            name.reset();
        }
        server = name;
    }
    return *server;
}

bool hasProperty(Display* dpy, unsigned long window, unsigned long property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool has = XGetWindowProperty(dpy, window, property, 0, 0, False, AnyPropertyType, &type, &format,
                                        &count, &after, &data) == Success &&
                     type != None;
    if (data) {
        XFree(data);
    }
    return has;
}

const Monitor* mainMonitor(const std::vector<Monitor>& monitors) {
    for (const Monitor& monitor : monitors) {
        if (monitor.primary) {
            return &monitor;
        }
    }
    return monitors.empty() ? nullptr : &monitors.front();
}

} // namespace vld
