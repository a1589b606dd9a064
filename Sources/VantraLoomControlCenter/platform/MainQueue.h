#pragma once

#include <functional>

namespace vl {

// The main queue: work handed over here runs on the main thread, later, one task at a time in the
// order it was handed over, never inside the call that hands it over.
//
// Tasks are drained in passes: a task queued by a running task runs in the same pass, so a chain of
// answers (a receive completion asking for the next message, say) does not wait for one turn of the
// event loop per link; a pass yields to the event loop after a few milliseconds so sockets and
// timers keep running.
class MainQueue {
public:
    // Callable from any thread once the application object exists.
    static void async(std::function<void()> task);

    MainQueue() = delete;
};

} // namespace vl
