#pragma once

#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vl {

// A worker thread that runs the tasks handed to it one at a time, in the order they were handed
// over, with an optional repeating task. It is the home of work that may block (files, sockets)
// and must never run on the main thread or overlap with itself.
class SerialQueue {
public:
    explicit SerialQueue(const QString& label);
    // Runs every task handed over before, then stops the thread; the repeating task is dropped.
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues the task and returns at once.
    void async(std::function<void()> task);
    // Queues the task and returns when it has run, so every task queued before has run too.
    // Called from a task of this queue it runs the task at once instead of waiting on itself.
    void sync(const std::function<void()>& task);

    // Runs `task` on the queue at once and then every `interval`, between the other tasks,
    // until the queue is destroyed or the timer is replaced.
    void setTimer(std::chrono::milliseconds interval, std::function<void()> task);

    bool isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::function<void()> m_timerTask;
    std::chrono::milliseconds m_interval{0};
    std::chrono::steady_clock::time_point m_nextFire;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace vl
