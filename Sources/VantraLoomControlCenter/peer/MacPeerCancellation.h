#pragma once

#include <functional>
#include <mutex>

namespace vl {

// The stop signal of one tool request, shared by the link (which cancels) and the request's work
// (which installs what stopping means while a child runs).
class MacPeerCancellation {
public:
    // Marks the request stopped and runs the installed handler, outside the lock. A second call
    // runs it again.
    void cancel();
    bool isStopped() const;

    // Installs (or, with an empty function, clears) the handler; returns whether the request was
    // already stopped, read under the same lock.
    bool setHandler(std::function<void()> handler);

private:
    mutable std::mutex m_lock;
    bool m_stopped = false;
    std::function<void()> m_handler;
};

} // namespace vl
