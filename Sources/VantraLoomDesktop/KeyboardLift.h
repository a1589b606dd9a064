#pragma once

#include "HelperRecord.h"

#include <functional>
#include <vector>

namespace vld {

class XConnection;

// While it lives and is applied, the keyboard types as if no key were held, no lock on and its first
// layout group chosen: a text then types exactly its own characters, whatever keys the controller or
// the person at the machine holds, and whatever is locked. Held modifier keys are let go, locks and
// latches lifted and the group reset, as remote desktop servers do around typed text; all come back
// as they were when it ends, so a click after the text still carries a held Shift.
class KeyboardLift {
public:
    // Finds what is held and locked; nothing changes yet.
    explicit KeyboardLift(XConnection& x);
    ~KeyboardLift();
    KeyboardLift(const KeyboardLift&) = delete;
    KeyboardLift& operator=(const KeyboardLift&) = delete;

    // What applying it changes: recorded first, so that the next helper can put it back should this
    // one end meanwhile.
    const HelperRecord::Lift& planned() const { return plan; }
    // Lets go, lifts and resets. `pressAgain` tells, when it ends, whether a modifier key it let go is
    // to go down again: one that a key request let go meanwhile stays up.
    void apply(std::function<bool(unsigned keycode)> pressAgain);

    // Whether the keyboard is now in that plain state: nothing held could be let go otherwise.
    bool plain() const { return isPlain; }
    // Whether Shift or Lock is on all the same.
    bool shifted() const { return isShifted; }
    // Whether the keyboard is in its first group, so that the group locked is the one keys type in.
    bool firstGroup() const { return isFirstGroup; }

    // Puts back the locks, latches and group that `lift` lifted, on a keyboard that shows them lifted
    // still. `typedGroups`: a text that typed in other groups ended without putting the first back (its
    // helper ended while it typed), so the group goes back whatever it shows.
    static void putBack(XConnection& x, const HelperRecord::Lift& lift, bool typedGroups = false);

private:
    XConnection& x;
    HelperRecord::Lift plan;
    std::function<bool(unsigned)> pressAgain;
    bool known = false;
    bool applied = false;
    bool isPlain = false;
    bool isShifted = false;
    bool isFirstGroup = false;
};

} // namespace vld
