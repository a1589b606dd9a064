#include "Support/ManualDelayClock.h"

namespace vltest {

vl::DelayClock::Cancel ManualDelayClock::schedule(std::chrono::milliseconds delay,
                                                  std::function<void()> action) {
    const auto key = std::make_pair(m_now + delay, m_nextSequence++);
    m_actions.emplace(key, std::move(action));
    return [this, key] { m_actions.erase(key); };
}

void ManualDelayClock::advance(std::chrono::milliseconds by) {
    const std::chrono::milliseconds end = m_now + by;
    while (!m_actions.empty() && m_actions.begin()->first.first <= end) {
        auto first = m_actions.begin();
        m_now = first->first.first;
        const std::function<void()> action = std::move(first->second);
        m_actions.erase(first);
        action();
    }
    m_now = end;
}

} // namespace vltest
