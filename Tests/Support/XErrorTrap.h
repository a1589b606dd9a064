#pragma once

struct _XDisplay;

namespace vltest {

// While it lives, the errors of one X connection that say a window is gone (BadWindow,
// BadDrawable) are caught instead of reaching Xlib's handler, whose default ends the process. A test
// that reads the windows of another program meets them whenever one closes between two requests,
// and then counts the window as gone. Every other error, and the errors of other connections, still
// go to the handler installed before, which is back in place once the last trap ends.
class XErrorTrap {
public:
    // Synchronises first, so that errors of earlier requests still go to the handler before.
    explicit XErrorTrap(_XDisplay* display);
    // Synchronises, so that the errors of the trapped requests are caught here, then lets go.
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Synchronises and says whether a request since the trap was set named a window that is gone.
    bool windowGone();

private:
    _XDisplay* display;
    bool gone = false;
};

} // namespace vltest
