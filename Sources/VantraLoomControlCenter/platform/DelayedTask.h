#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>

namespace vl {

// What schedules delayed tasks: the event loop's timers in the application, a clock the test
// moves by hand in tests, so that rules of many seconds run in milliseconds.
class DelayClock {
public:
    // Undoes one scheduling; calling it after the action ran does nothing.
    using Cancel = std::function<void()>;

    virtual ~DelayClock();

    // Runs `action` once on the main thread after `delay`, unless cancelled first.
    virtual Cancel schedule(std::chrono::milliseconds delay, std::function<void()> action) = 0;

    // A monotonic time on the scale of the scheduled delays, for rules that compare ages ("more
    // than 10 seconds ago") with the same clock that runs the time-outs.
    virtual std::chrono::milliseconds now() const = 0;

    // The event loop's timers.
    static DelayClock& system();
};

// One action scheduled on the main thread after a delay, bound to its owner: it does nothing when
// the owner is gone by then. Assigning another task to the same variable, cancel() or destroying
// the task (as the owner's member, with the owner) cancels it. An empty task schedules nothing.
class DelayedTask {
public:
    DelayedTask() = default;
    DelayedTask(QObject* owner, std::chrono::milliseconds delay, std::function<void()> action,
                DelayClock& clock = DelayClock::system());
    ~DelayedTask();

    DelayedTask(DelayedTask&& other) noexcept;
    DelayedTask& operator=(DelayedTask&& other) noexcept;
    DelayedTask(const DelayedTask&) = delete;
    DelayedTask& operator=(const DelayedTask&) = delete;

    void cancel();
    // Scheduled and neither run nor cancelled yet.
    bool isScheduled() const;

private:
    struct State {
        bool done = false;
    };
    std::shared_ptr<State> m_state;
    DelayClock::Cancel m_cancel;
};

} // namespace vl
