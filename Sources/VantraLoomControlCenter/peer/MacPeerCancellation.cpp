#include "peer/MacPeerCancellation.h"

namespace vl {

void MacPeerCancellation::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard guard(m_lock);
        m_stopped = true;
        handler = m_handler;
    }
    if (handler) {
        handler();
    }
}

bool MacPeerCancellation::isStopped() const {
    std::lock_guard guard(m_lock);
    return m_stopped;
}

bool MacPeerCancellation::setHandler(std::function<void()> handler) {
    std::lock_guard guard(m_lock);
    m_handler = std::move(handler);
    return m_stopped;
}

} // namespace vl
