#pragma once

#include <vector>

namespace vld {

class XConnection;

// While it lives, the keyboard types as if no key were held, no lock on and its first layout group
// chosen: a text then types exactly its own characters, whatever keys the controller or the person
// at the machine holds, and whatever is locked. Held modifier keys are let go, locks and latches
// lifted and the group reset, as remote desktop servers do around typed text; all come back as they
// were when it ends, so a click after the text still carries a held Shift.
class KeyboardLift {
public:
    explicit KeyboardLift(XConnection& x);
    ~KeyboardLift();
    KeyboardLift(const KeyboardLift&) = delete;
    KeyboardLift& operator=(const KeyboardLift&) = delete;

    // Whether the keyboard is now in that plain state: nothing held could be let go otherwise.
    bool plain() const { return isPlain; }
    // Whether Shift or Lock is on all the same.
    bool shifted() const { return isShifted; }

private:
    XConnection& x;
    std::vector<unsigned> released; // modifier keys that were down
    unsigned lockedMods = 0;
    unsigned latchedMods = 0;
    int lockedGroup = 0;
    int latchedGroup = 0;
    bool isPlain = false;
    bool isShifted = false;
};

} // namespace vld
