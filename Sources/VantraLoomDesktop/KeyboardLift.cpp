#include "KeyboardLift.h"

#include "XConnection.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vld {

KeyboardLift::KeyboardLift(XConnection& x) : x(x) {
    Display* dpy = x.display();
    XkbStateRec state{};
    if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) {
        return;
    }
    // Keys held down that change what other keys type: those the modifier map names, and those whose
    // symbol shifts, latches or locks a modifier, a level or a group.
    char down[32] = {};
    XQueryKeymap(dpy, down);
    XModifierKeymap* modifiers = XGetModifierMapping(dpy);
    auto isModifier = [&](unsigned keycode) {
        for (int i = 0; modifiers && i < 8 * modifiers->max_keypermod; ++i) {
            if (modifiers->modifiermap[i] == keycode) {
                return true;
            }
        }
        const KeySym sym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(keycode), 0, 0);
        return sym != NoSymbol && IsModifierKey(sym);
    };
    // A lock key pressed again would turn its lock over: its lock is lifted as a lock instead.
    auto isLockKey = [&](unsigned keycode) {
        const KeySym sym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(keycode), 0, 0);
        return sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Num_Lock || sym == XK_ISO_Lock ||
               sym == XK_ISO_Level3_Lock || sym == XK_ISO_Level5_Lock || sym == XK_ISO_Group_Lock ||
               sym == XK_ISO_Next_Group || sym == XK_ISO_Prev_Group || sym == XK_ISO_First_Group ||
               sym == XK_ISO_Last_Group;
    };
    for (unsigned keycode = 8; keycode < 256; ++keycode) {
        if ((down[keycode / 8] >> (keycode % 8)) & 1 && isModifier(keycode) && !isLockKey(keycode)) {
            XTestFakeKeyEvent(dpy, keycode, False, CurrentTime);
            released.push_back(keycode);
        }
    }
    if (modifiers) {
        XFreeModifiermap(modifiers);
    }
    lockedMods = state.locked_mods;
    latchedMods = state.latched_mods;
    lockedGroup = state.locked_group;
    latchedGroup = state.latched_group;
    if (lockedMods) {
        XkbLockModifiers(dpy, XkbUseCoreKbd, lockedMods, 0);
    }
    if (latchedMods) {
        XkbLatchModifiers(dpy, XkbUseCoreKbd, latchedMods, 0);
    }
    if (lockedGroup) {
        XkbLockGroup(dpy, XkbUseCoreKbd, 0);
    }
    if (latchedGroup) {
        XkbLatchGroup(dpy, XkbUseCoreKbd, 0);
    }
    XkbStateRec now{};
    if (XkbGetState(dpy, XkbUseCoreKbd, &now) == Success) {
        isPlain = now.mods == 0 && now.group == 0;
        isShifted = (now.mods & (ShiftMask | LockMask)) != 0;
    }
}

KeyboardLift::~KeyboardLift() {
    if (x.lost()) {
        return;
    }
    Display* dpy = x.display();
    if (lockedGroup) {
        XkbLockGroup(dpy, XkbUseCoreKbd, static_cast<unsigned>(lockedGroup));
    }
    if (lockedMods) {
        XkbLockModifiers(dpy, XkbUseCoreKbd, lockedMods, lockedMods);
    }
    if (latchedMods) {
        XkbLatchModifiers(dpy, XkbUseCoreKbd, latchedMods, latchedMods);
    }
    if (latchedGroup) {
        XkbLatchGroup(dpy, XkbUseCoreKbd, static_cast<unsigned>(latchedGroup));
    }
    for (const unsigned keycode : released) {
        XTestFakeKeyEvent(dpy, keycode, True, CurrentTime);
    }
    XSync(dpy, False);
}

} // namespace vld
