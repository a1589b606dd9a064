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
    // Callable from any thread once the application object exists. Once it is gone nothing can run
    // the task, so it is dropped at once.
    static void async(std::function<void()> task);

    // Once the event loop has ended, what a waiting task or a deferred delete still holds (a
    // window, a connection) must go while the application object exists: afterwards its widgets
    // and web views would be torn down without their application. Drops every waiting task without
    // running it and carries out every deferred delete, until neither leaves more behind.
    static void releasePending();

    // Declared in main() right after the application object, it goes after every other object there
    // (whose destructors may still hand over work) and just before the application.
    class ReleaseAtExit {
    public:
        ReleaseAtExit() = default;
        ~ReleaseAtExit() { releasePending(); }
        ReleaseAtExit(const ReleaseAtExit&) = delete;
        ReleaseAtExit& operator=(const ReleaseAtExit&) = delete;
    };

    MainQueue() = delete;
};

} // namespace vl
