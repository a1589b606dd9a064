#pragma once

namespace vld {

class XConnection;

// One helper at a time types text on a display. A text lends keys, lifts held keys and locks, and
// waits for programs to read what it typed: two texts at once would undo each other's changes, and a
// keymap change of one would reach a program while it looks the other's keys up.
//
// The lock is a passive grab of one key with every modifier held. The server gives a grab of one
// combination to one client alone, answers anybody else's with an error, and frees it when that
// client's connection ends however the client ended; nothing else is held meanwhile, so a helper
// stopped with the lock keeps other helpers waiting, never other programs. No key a person or a text
// presses comes with all eight modifiers down, so the grab never takes a key press.
class DisplayLock {
public:
    // Lives no longer than `x`.
    explicit DisplayLock(XConnection& x);
    ~DisplayLock();
    DisplayLock(const DisplayLock&) = delete;
    DisplayLock& operator=(const DisplayLock&) = delete;

    // Takes the lock where no other client holds it (one round trip). True while held.
    bool tryTake();
    void release();
    bool held() const { return holding; }

private:
    XConnection& x;
    unsigned keycode = 0;
    bool holding = false;
};

} // namespace vld
