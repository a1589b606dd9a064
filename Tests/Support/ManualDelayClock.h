#pragma once

#include "platform/DelayedTask.h"

#include <chrono>
#include <map>

namespace vltest {

// A clock that moves only when the test says so: advance() runs, in order of their due times,
// the actions that fall due, so that a 45-second time-out takes no time at all.
class ManualDelayClock : public vl::DelayClock {
public:
    Cancel schedule(std::chrono::milliseconds delay, std::function<void()> action) override;

    // Moves the clock forward, running every action that falls due on the way (also those that
    // the actions schedule within the interval).
    void advance(std::chrono::milliseconds by);

    std::chrono::milliseconds now() const override { return m_now; }
    // Actions scheduled and not yet run or cancelled.
    int scheduledCount() const { return int(m_actions.size()); }

private:
    std::chrono::milliseconds m_now{0};
    quint64 m_nextSequence = 0;
    // (due time, sequence) → action; the sequence keeps equal times in scheduling order.
    std::map<std::pair<std::chrono::milliseconds, quint64>, std::function<void()>> m_actions;
};

} // namespace vltest
