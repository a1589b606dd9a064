#pragma once

#include <atomic>

namespace vld {

// Tells the waits of the request thread that the helper is to stop. Raised by a termination signal
// or by the end of the controller's input, it stays raised: a wait that sees it ends at once.
class StopNotice {
public:
    StopNotice();
    ~StopNotice();
    StopNotice(const StopNotice&) = delete;
    StopNotice& operator=(const StopNotice&) = delete;

    // Safe in a signal handler.
    void raise();
    bool raised() const { return flag.load(); }
    // Readable once raised, for good; -1 where none could be made (waits then end on their own).
    int descriptor() const { return fd; }

private:
    int fd;
    std::atomic<bool> flag{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
};

} // namespace vld
