#include "platform/MainQueue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>

#include <deque>

namespace vl {

namespace {

constexpr qint64 passBudgetNs = 4'000'000;

struct Queue {
    QMutex mutex;
    std::deque<std::function<void()>> tasks;
    bool scheduled = false;
};

Queue& queue() {
    static Queue instance;
    return instance;
}

void schedule();

void drain() {
    Queue& q = queue();
    QElapsedTimer pass;
    pass.start();
    for (;;) {
        std::function<void()> task;
        {
            QMutexLocker lock(&q.mutex);
            if (q.tasks.empty()) {
                q.scheduled = false;
                return;
            }
            if (pass.nsecsElapsed() > passBudgetNs) {
                // Leave the rest for the next pass; `scheduled` stays set.
                lock.unlock();
                schedule();
                return;
            }
            task = std::move(q.tasks.front());
            q.tasks.pop_front();
        }
        task();
    }
}

void schedule() {
    QMetaObject::invokeMethod(QCoreApplication::instance(), &drain, Qt::QueuedConnection);
}

} // namespace

void MainQueue::async(std::function<void()> task) {
    if (!QCoreApplication::instance()) {
        return;
    }
    Queue& q = queue();
    bool post = false;
    {
        QMutexLocker lock(&q.mutex);
        q.tasks.push_back(std::move(task));
        post = !std::exchange(q.scheduled, true);
    }
    if (post) {
        schedule();
    }
}

void MainQueue::releasePending() {
    Queue& q = queue();
    for (;;) {
        std::deque<std::function<void()>> dropped;
        {
            QMutexLocker lock(&q.mutex);
            dropped.swap(q.tasks);
        }
        // Outside the lock: what a task held may hand over more work as it goes.
        dropped.clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QMutexLocker lock(&q.mutex);
        if (q.tasks.empty()) {
            return;
        }
    }
}

} // namespace vl
