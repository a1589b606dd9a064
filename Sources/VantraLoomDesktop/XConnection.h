#pragma once

#include <QRect>
#include <QString>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace vld {

// A RandR monitor: id is its name atom, stable while the server runs.
struct Monitor {
    quint32 id = 0;
    QString name;
    QRect rect;
    bool primary = false;
};

// One connection to the X server, used by one thread only. Xlib never ends the process through it:
// a lost server marks the connection lost, and protocol errors are recorded, not fatal.
class XConnection {
public:
    // The display named by DISPLAY, or `name`; nullptr when it cannot be opened.
    static std::unique_ptr<XConnection> open(const char* name = nullptr);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    _XDisplay* display() const { return dpy; }
    unsigned long root() const;
    // The server went away (or the connection broke); nothing may be sent on it any more.
    bool lost() const { return lostFlag.load(); }

    // Synchronises and returns the first protocol error since the last call (0: none).
    int takeError();

    // Active monitors in server order; the primary one (or else the first) is `main`.
    std::vector<Monitor> monitors();
    bool hasXTest();
    // One 32-bit item of a window property (-1 when absent). `type` is an atom name such as "CARDINAL".
    long cardinalProperty(unsigned long window, const char* name, const char* type = "CARDINAL");
    // The client that made `window`, by the base of its resource ids; 0 where the server cannot tell.
    // Where it cannot tell of clients at all, each window counts as a client of its own.
    unsigned long clientOf(unsigned long window);
    // Where key presses go now, as the server tells.
    struct KeyRoute {
        unsigned long focus = 0; // the focus: None, PointerRoot or a window
        int revert = 0;          // where it reverts to should its window go
        // The window the server sends key presses to: the focus window, or the window under the
        // pointer where that lies inside it; with the focus on the root or following the pointer, the
        // window under the pointer. None with the focus on no window: presses then go nowhere.
        unsigned long target = 0;
        // The window under the pointer lies inside the focus window (or the focus follows the pointer).
        bool pointerInside = false;
    };
    KeyRoute keyRoute();
    // A time of the server's own clock, as it stamps events now: a round trip.
    unsigned long serverTime();
    // The serial the next request is sent with.
    unsigned long nextRequest() const;
    // Watches the requests sent from `first` on for errors, instead of recording them as ever, up to
    // the one `endWatchAfter` names; an error comes back, if at all, by the next round trip after its
    // request. One span of requests is watched at a time.
    void watchRequests(unsigned long first);
    void endWatchAfter(unsigned long last);
    // The serial of the first watched request that got an error, if one has by now; the watch ends.
    std::optional<unsigned long> watchedFailure();
    // The parent of `window`; None where it has none or is gone.
    unsigned long parentOf(unsigned long window);
    // The child of the root that holds `window` (a window manager's frame, or a top-level window where
    // none frames it); `window` itself where it is gone.
    unsigned long topLevelOf(unsigned long window);
    // Whether `window` is `ancestor` or lies inside it; a window gone lies nowhere.
    bool within(unsigned long window, unsigned long ancestor);
    // The window the running window manager names itself by (_NET_SUPPORTING_WM_CHECK on the root, and
    // on itself); 0 where none does. One the root names that does not name itself is left of a manager
    // that ended, its id maybe given to another client since.
    unsigned long windowManagerWindow();
    // The process of the window manager's active window, when there is a window manager.
    std::optional<qint32> activeWindowPid();
    // The process of the client that made the resource `id` (a window), as the server tells; 0 where
    // it cannot tell.
    long processOf(unsigned long id);
    // The name of the server's socket, where the server runs on this machine and sees this process
    // as itself: the processes it names are then this machine's, to be looked at (LocalClient).
    // Nothing otherwise. Looked up once.
    const std::optional<std::string>& localServer();

    // While it lives, the server handles no other client's requests: what this connection reads stays
    // as read while it acts on it. Nothing may wait on another connection meanwhile.
    class Hold {
    public:
        explicit Hold(XConnection& x);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        XConnection& x;
    };

private:
    explicit XConnection(_XDisplay* dpy);

    _XDisplay* dpy;
    std::atomic<bool> lostFlag{false};
    unsigned long clockWindow = 0; // this connection's own, for the server's time
    std::optional<std::optional<std::string>> server;
};

// Whether `keycode` is down in `keys`, the keyboard's state as XQueryKeymap gives it.
inline bool keyDown(const char keys[32], unsigned keycode) {
    return keycode < 256 && ((keys[keycode / 8] >> (keycode % 8)) & 1);
}

// Whether `window` has the property `property`, of any type.
bool hasProperty(_XDisplay* dpy, unsigned long window, unsigned long property);

// Whether `monitors` holds one marked primary; else the first counts as the main one.
const Monitor* mainMonitor(const std::vector<Monitor>& monitors);

} // namespace vld
