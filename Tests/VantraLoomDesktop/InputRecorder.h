#pragma once

#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vld {
class XConnection;
}

namespace vldtest {

// A window covering the screen that records the input reaching it, read on its own thread so the
// keymap is looked up while remapped keys still carry their symbols.
class InputRecorder {
public:
    struct Event {
        enum Kind { KeyDown, KeyUp, ButtonDown, ButtonUp, Moved } kind;
        unsigned long keysym = 0; // keys
        QString text;             // keys: what the key types
        unsigned button = 0;      // buttons
        int x = 0, y = 0;         // root position
        unsigned state = 0;       // modifier and button mask before the event
    };

    explicit InputRecorder(const QString& display, bool takeFocus = true);
    ~InputRecorder();

    bool ready() const { return window != 0; }
    // While paused, events wait unread with the server, as they do for a busy program.
    void setPaused(bool paused) { this->paused = paused; }
    // Waits until `count` events were recorded (at most `timeoutMs`), then returns all and forgets them.
    std::vector<Event> take(std::size_t count, int timeoutMs = 30000);
    // Everything recorded so far, once every event the server queued for us before the call is read.
    std::vector<Event> drain();

private:
    void run();

    std::unique_ptr<vld::XConnection> x;
    // Sends the marker that tells the reading thread where "everything so far" ends.
    std::unique_ptr<vld::XConnection> marker;
    unsigned long window = 0;
    unsigned long markerAtom = 0;
    long markersSent = 0;
    std::atomic<long> markersSeen{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> paused{false};
    std::mutex lock;
    std::vector<Event> events;
    std::thread thread;
};

} // namespace vldtest
