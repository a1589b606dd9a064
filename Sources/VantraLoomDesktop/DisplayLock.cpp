#include "DisplayLock.h"

#include "XConnection.h"

#include <X11/Xlib.h>

namespace vld {
namespace {

constexpr unsigned everyModifier =
    ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;

} // namespace

DisplayLock::DisplayLock(XConnection& x) : x(x) {
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(x.display(), &minKeycode, &maxKeycode);
    keycode = static_cast<unsigned>(minKeycode);
}

DisplayLock::~DisplayLock() {
    release();
}

bool DisplayLock::tryTake() {
    if (holding) {
        return true;
    }
    if (x.lost()) {
        return false;
    }
    x.takeError();
    XGrabKey(x.display(), static_cast<int>(keycode), everyModifier, x.root(), False, GrabModeAsync,
             GrabModeAsync);
    holding = x.takeError() == 0 && !x.lost();
    return holding;
}

void DisplayLock::release() {
    if (!holding) {
        return;
    }
    holding = false;
    if (!x.lost()) {
        XUngrabKey(x.display(), static_cast<int>(keycode), everyModifier, x.root());
        XFlush(x.display());
    }
}

} // namespace vld
