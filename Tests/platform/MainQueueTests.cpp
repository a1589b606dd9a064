#include "platform/MainQueue.h"

#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using vl::MainQueue;

// Tasks run later, on the main thread, in the order handed over, including tasks handed over by
// running tasks and by other threads.
TEST(MainQueue, RunsTasksLaterInOrderOnTheMainThread) {
    auto order = std::make_shared<std::vector<int>>();
    MainQueue::async([order] {
        order->push_back(1);
        MainQueue::async([order] { order->push_back(4); });
    });
    MainQueue::async([order] { order->push_back(2); });
    EXPECT_TRUE(order->empty()) << "never inside the call";

    QThread* main = QThread::currentThread();
    std::unique_ptr<QThread> worker(QThread::create([order, main] {
        MainQueue::async([order, main] {
            EXPECT_EQ(QThread::currentThread(), main);
            order->push_back(3);
        });
    }));
    worker->start();
    ASSERT_TRUE(worker->wait(10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return order->size() == 4; }, 10000));
    // The worker's task was queued after 1 and 2 but before 1 ran and queued 4.
    EXPECT_EQ(*order, (std::vector<int>{1, 2, 3, 4}));
}

// A chain that keeps queueing work still lets the event loop run between passes.
TEST(MainQueue, ALongChainYieldsToTheEventLoop) {
    auto remaining = std::make_shared<int>(200000);
    std::function<void()> link;
    link = [remaining, &link] {
        if (--*remaining > 0) {
            MainQueue::async(link);
        }
    };
    MainQueue::async(link);
    bool timerRan = false;
    QTimer::singleShot(0, [&] { timerRan = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return timerRan; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return *remaining == 0; }, 60000));
}

// At the application's end what waiting tasks and deferred deletes hold goes at once, while the
// application exists, without the tasks running: also what a released task's captures hand over
// as they go.
TEST(MainQueue, ReleasePendingDropsWaitingTasksAndCarriesOutDeferredDeletes) {
    struct Held {
        std::function<void()> onGone;
        ~Held() {
            if (onGone)
                onGone();
        }
    };
    bool ran = false;
    bool secondGone = false;
    bool objectGone = false;
    auto second = std::make_shared<Held>();
    second->onGone = [&] { secondGone = true; };
    auto first = std::make_shared<Held>();
    first->onGone = [second = std::move(second), &ran]() mutable {
        MainQueue::async([second = std::move(second), &ran] { ran = true; });
    };
    MainQueue::async([first = std::move(first), &ran] { ran = true; });
    auto* object = new QObject;
    QObject::connect(object, &QObject::destroyed, [&] { objectGone = true; });
    object->deleteLater();

    MainQueue::releasePending();
    EXPECT_TRUE(secondGone);
    EXPECT_TRUE(objectGone);
    EXPECT_FALSE(ran);

    // The queue still works afterwards.
    bool later = false;
    MainQueue::async([&] { later = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return later; }, 10000));
    EXPECT_FALSE(ran);
}
