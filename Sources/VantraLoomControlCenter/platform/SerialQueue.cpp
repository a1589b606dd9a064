#include "platform/SerialQueue.h"

#include <pthread.h>

namespace vl {

SerialQueue::SerialQueue(const QString& label) {
    // Linux keeps 15 bytes of a thread's name; the end of a dotted label says the most.
    const QByteArray name = label.toUtf8().right(15);
    m_thread = std::thread([this, name] {
        pthread_setname_np(pthread_self(), name.constData());
        run();
    });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_all();
}

void SerialQueue::sync(const std::function<void()>& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    async([&] {
        task();
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_all();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
}

void SerialQueue::setTimer(std::chrono::milliseconds interval, std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        m_timerTask = std::move(task);
        m_interval = interval;
        m_nextFire = std::chrono::steady_clock::now();
    }
    m_wake.notify_all();
}

void SerialQueue::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_tasks.empty()) {
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr; // captured state is released on the queue, not under the lock
            lock.lock();
            continue;
        }
        if (m_stopping) {
            return;
        }
        if (m_timerTask) {
            if (std::chrono::steady_clock::now() >= m_nextFire) {
                m_nextFire = std::chrono::steady_clock::now() + m_interval;
                std::function<void()> timerTask = m_timerTask;
                lock.unlock();
                timerTask();
                lock.lock();
                continue;
            }
            m_wake.wait_until(lock, m_nextFire);
        } else {
            m_wake.wait(lock);
        }
    }
}

} // namespace vl
