#pragma once

#include <mutex>

namespace vld {

// The in-flight gate of one stream. `active` ends for good when the stream stops; `pending` is set
// while a frame is with the controller and cleared by its "ack". Both only under `lock`, which is
// never held while grabbing, encoding or writing.
struct DesktopFrameSink {
    std::mutex lock;
    bool active = true;
    bool pending = false;

    // Lets one frame through when the stream is active and no frame is in flight.
    bool admit() {
        std::lock_guard guard(lock);
        if (!active || pending) {
            return false;
        }
        pending = true;
        return true;
    }
    void clearPending() {
        std::lock_guard guard(lock);
        pending = false;
    }
    void deactivate() {
        std::lock_guard guard(lock);
        active = false;
    }
};

} // namespace vld
