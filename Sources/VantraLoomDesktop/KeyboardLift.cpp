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
    isKnown = true;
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
        if (keyDown(down, keycode) && isModifier(keycode) && !isLockKey(keycode)) {
            plan.released.push_back(keycode);
        }
    }
    if (modifiers) {
        XFreeModifiermap(modifiers);
    }
    plan.lockedMods = state.locked_mods;
    plan.latchedMods = state.latched_mods;
    plan.lockedGroup = state.locked_group;
    plan.latchedGroup = state.latched_group;
}

void KeyboardLift::apply(std::function<bool(unsigned)> again) {
    if (!isKnown || applied) {
        return;
    }
    applied = true;
    pressAgain = std::move(again);
    Display* dpy = x.display();
    for (const unsigned keycode : plan.released) {
        XTestFakeKeyEvent(dpy, keycode, False, CurrentTime);
    }
    if (plan.lockedMods) {
        XkbLockModifiers(dpy, XkbUseCoreKbd, plan.lockedMods, 0);
    }
    if (plan.latchedMods) {
        XkbLatchModifiers(dpy, XkbUseCoreKbd, plan.latchedMods, 0);
    }
    // A latch adds to the group latched already: the latched group is taken back by its opposite.
    // Made even where none is latched, it brings a locked group beyond the keyboard's groups (left by a
    // new keymap of fewer) into their range, as the keyboard's next key would: the text's keys do not
    // move it, and looks during the text see the group the person has.
    XkbLatchGroup(dpy, XkbUseCoreKbd, static_cast<unsigned>(-plan.latchedGroup));
    XkbStateRec now{};
    if (XkbGetState(dpy, XkbUseCoreKbd, &now) == Success) {
        isPlain = now.mods == 0 && now.latched_group == 0;
        isShifted = (now.mods & (ShiftMask | LockMask)) != 0;
        appliedState =
            State{now.locked_group, now.base_group, now.base_mods, now.latched_mods, now.locked_mods};
    }
}

void KeyboardLift::turnOver(unsigned lockedMods) {
    // A lock key turns its lock over: one the text lifted was on for the person, and the press turned
    // it off; one it did not lift the press turned on.
    plan.lockedMods ^= lockedMods;
    XkbLockModifiers(x.display(), XkbUseCoreKbd, lockedMods, 0);
}

KeyboardLift::~KeyboardLift() {
    if (!applied || x.lost()) {
        return;
    }
    Display* dpy = x.display();
    // A lock key pressed where no look followed turned over a lock the text holds lifted: it shows on
    // now, and the press turned the person's lock off. Each such lock is set to the opposite of what
    // shows, looked at and set with no other client's key between; so are the keys let go asked about
    // and pressed again, with no let-go of their holders between.
    XConnection::Hold hold(x);
    putBack(x, plan, plan.lockedMods & ~(appliedState ? appliedState->lockedMods : 0u));
    std::vector<unsigned> again;
    for (const unsigned keycode : plan.released) {
        if (!pressAgain || pressAgain(keycode)) {
            again.push_back(keycode);
        }
    }
    for (const unsigned keycode : again) {
        XTestFakeKeyEvent(dpy, keycode, True, CurrentTime);
    }
    XSync(dpy, False);
}

void KeyboardLift::putBack(XConnection& x, const HelperRecord::Lift& lift, unsigned heldLifted) {
    Display* dpy = x.display();
    XkbStateRec now{};
    if (XkbGetState(dpy, XkbUseCoreKbd, &now) != Success) {
        return;
    }
    if (heldLifted) {
        XkbLockModifiers(dpy, XkbUseCoreKbd, heldLifted, heldLifted & ~now.locked_mods);
    }
    // Of a lock lifted by a helper that has ended, what shows may be a person's setting since: one set
    // stays as set.
    if (const unsigned lifted = lift.lockedMods & ~heldLifted & ~now.locked_mods) {
        XkbLockModifiers(dpy, XkbUseCoreKbd, lifted, lifted);
    }
    if (const unsigned lifted = lift.latchedMods & ~now.latched_mods) {
        XkbLatchModifiers(dpy, XkbUseCoreKbd, lifted, lifted);
    }
    if (now.latched_group != lift.latchedGroup) {
        XkbLatchGroup(dpy, XkbUseCoreKbd, static_cast<unsigned>(lift.latchedGroup - now.latched_group));
    }
}

} // namespace vld
