#pragma once

#include <deque>
#include <map>
#include <utility>
#include <vector>

union _XEvent;

namespace vld {

class XConnection;

// Whether whoever held a key as a text let it go holds it still. A text lets go of the modifier keys
// held as it begins, so that its own keys type as planned, and presses them again as it ends for those
// who hold them: the person at the keyboard, or another client. But they may let go meanwhile, and the
// server drops a release of a key that is up already, telling no client of it. XInput 2's raw key
// events report every press and release the server receives, also one it then drops.
//
// The helper's own presses and releases are told apart by the device they come from (the XTest
// keyboard, which other clients share) and by the serial they carry: the last request of this
// connection the server had handled. The helper sends its keys with the server held, each followed by
// another request, so that no other client's key carries the serial of one of the helper's own.
class HeldKeys {
public:
    explicit HeldKeys(XConnection& x);
    ~HeldKeys();
    HeldKeys(const HeldKeys&) = delete;
    HeldKeys& operator=(const HeldKeys&) = delete;

    // Starts hearing every keyboard's raw key events, where the server sends them (XInput 2.1 on).
    // Whether it hears.
    bool listen();
    bool listening() const { return heard; }
    // Stops hearing them, and forgets the keys followed.
    void stopListening();

    // Follows the holders of `keycodes` from now on: each held, but for one let go already
    // (`letGoBefore`).
    void follow(const std::vector<unsigned>& keycodes);
    void letGoBefore(unsigned keycode) { holders[keycode] = false; }
    bool following() const { return !holders.empty(); }
    // Requests of this helper's, from `first` up to before `end`, sent with the server held: the key
    // events the server handled as it handled them are the helper's own.
    void ownRequests(unsigned long first, unsigned long end);

    // Hears `event`, where it is a raw key event.
    void hear(_XEvent& event);
    // Hears the raw key events that have come, without waiting for more; other events stay queued.
    void hearArrived();
    // Whether the holder of a followed key holds it still, as heard so far: no release of theirs
    // since it was let go, or a press after their last release.
    bool heldStill(unsigned keycode) const;

private:
    bool own(int sourceDevice, unsigned long serial);

    XConnection& x;
    int opcode = -1;
    bool supported = false;
    bool asked = false;
    bool heard = false;
    std::vector<int> xtestDevices;                      // the XTest keyboards, which send XTest's keys
    std::deque<std::pair<unsigned long, unsigned long>> ownSpans; // [first, end) serials, oldest first
    std::map<unsigned, bool> holders;                   // keycode -> held still
};

} // namespace vld
