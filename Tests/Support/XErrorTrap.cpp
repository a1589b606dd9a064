#include "Support/XErrorTrap.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <X11/Xlib.h>

namespace vltest {
namespace {

struct Trap {
    Display* display;
    bool* gone;
};

// Xlib has one error handler for the whole process: the traps of all connections share it.
std::mutex lock;
std::vector<Trap> traps; // the innermost of a connection last
XErrorHandler before = nullptr;

int catchGoneWindow(Display* display, XErrorEvent* event) {
    XErrorHandler next = nullptr;
    {
        std::lock_guard guard(lock);
        if (event->error_code == BadWindow || event->error_code == BadDrawable) {
            const auto trap = std::find_if(traps.rbegin(), traps.rend(),
                                           [display](const Trap& t) { return t.display == display; });
            if (trap != traps.rend()) {
                *trap->gone = true;
                return 0;
            }
        }
        next = before;
    }
    return next ? next(display, event) : 0;
}

} // namespace

XErrorTrap::XErrorTrap(Display* display) : display(display) {
    XSync(display, False);
    std::lock_guard guard(lock);
    if (traps.empty()) {
        before = XSetErrorHandler(catchGoneWindow);
    }
    traps.push_back({display, &gone});
}

XErrorTrap::~XErrorTrap() {
    XSync(display, False);
    std::lock_guard guard(lock);
    std::erase_if(traps, [this](const Trap& t) { return t.gone == &gone; });
    if (traps.empty()) {
        XSetErrorHandler(before);
        before = nullptr;
    }
}

bool XErrorTrap::windowGone() {
    XSync(display, False);
    return gone;
}

} // namespace vltest
