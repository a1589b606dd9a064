#include "platform/DelayedTask.h"

#include <QTimer>

namespace vl {

namespace {

class SystemDelayClock final : public DelayClock {
public:
    Cancel schedule(std::chrono::milliseconds delay, std::function<void()> action) override {
        auto* timer = new QTimer();
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, action = std::move(action)] {
            timer->deleteLater();
            action();
        });
        timer->start(delay);
        QPointer<QTimer> guard(timer);
        return [guard] {
            if (guard) {
                guard->stop();
                guard->deleteLater();
            }
        };
    }

    std::chrono::milliseconds now() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
};

} // namespace

DelayClock::~DelayClock() = default;

DelayClock& DelayClock::system() {
    static SystemDelayClock clock;
    return clock;
}

DelayedTask::DelayedTask(QObject* owner, std::chrono::milliseconds delay, std::function<void()> action,
                         DelayClock& clock)
    : m_state(std::make_shared<State>()) {
    QPointer<QObject> guard(owner);
    std::weak_ptr<State> state = m_state;
    m_cancel = clock.schedule(delay, [guard, state, action = std::move(action)] {
        const std::shared_ptr<State> live = state.lock();
        if (!live || live->done || !guard) {
            return;
        }
        live->done = true;
        action();
    });
}

DelayedTask::~DelayedTask() {
    cancel();
}

DelayedTask::DelayedTask(DelayedTask&& other) noexcept
    : m_state(std::move(other.m_state)), m_cancel(std::move(other.m_cancel)) {
    other.m_cancel = nullptr;
}

DelayedTask& DelayedTask::operator=(DelayedTask&& other) noexcept {
    if (this != &other) {
        cancel();
        m_state = std::move(other.m_state);
        m_cancel = std::move(other.m_cancel);
        other.m_cancel = nullptr;
    }
    return *this;
}

void DelayedTask::cancel() {
    if (m_state) {
        m_state->done = true;
        m_state.reset();
    }
    if (m_cancel) {
        DelayClock::Cancel cancel = std::move(m_cancel);
        m_cancel = nullptr;
        cancel();
    }
}

bool DelayedTask::isScheduled() const {
    return m_state && !m_state->done;
}

} // namespace vl
