#pragma once

#include "HelperRecord.h"

#include <functional>
#include <optional>
#include <vector>

namespace vld {

class XConnection;

// While it lives and is applied, the keyboard types as if no key were held and no lock on: a text then
// types exactly its own characters, whatever keys the controller or the person at the machine holds,
// and whatever is locked. Held modifier keys are let go, locks and latches lifted, as remote desktop
// servers do around typed text; all come back as they were when it ends, so a click after the text
// still carries a Shift held still. The locked group stays: each key of a text latches its own.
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
    // to go down again: one that its holder let go meanwhile stays up. Asked with the server held, for
    // each key before the first goes down.
    void apply(std::function<bool(unsigned keycode)> pressAgain);

    // Whether the keyboard is now in that plain state: nothing held could be let go otherwise.
    bool plain() const { return isPlain; }
    // Whether Shift or Lock is on all the same.
    bool shifted() const { return isShifted; }
    // Whether the keyboard's state was read: its groups can be latched.
    bool known() const { return isKnown; }
    // The keyboard's state once applied, where it was read: a text's keys type as planned while the
    // state stays so.
    struct State {
        int lockedGroup = 0;
        int baseGroup = 0;
        unsigned baseMods = 0;
        unsigned latchedMods = 0;
        unsigned lockedMods = 0;
    };
    const std::optional<State>& state() const { return appliedState; }
    // A lock turned over while the text types (Caps Lock or Num Lock pressed): lifted as well, and put
    // back as the press left it when the text ends. The plan changes: recorded first, as ever.
    void turnOver(unsigned lockedMods);

    // Puts back the locks and latches that `lift` lifted, on a keyboard that shows them lifted still,
    // and the group latch as it was: a text's own latch may be left where its helper ended mid-text.
    // The locks of `heldLifted`, held lifted by the running text until now, are each set to the
    // opposite of what shows: a press since turned one over.
    static void putBack(XConnection& x, const HelperRecord::Lift& lift, unsigned heldLifted = 0);

private:
    XConnection& x;
    HelperRecord::Lift plan;
    std::function<bool(unsigned)> pressAgain;
    bool isKnown = false;
    bool applied = false;
    bool isPlain = false;
    bool isShifted = false;
    std::optional<State> appliedState;
};

} // namespace vld
