#include "Support/ManualDelayClock.h"
#include "platform/DelayedTask.h"

#include <QTest>
#include <gtest/gtest.h>
#include <memory>

using namespace std::chrono_literals;
using vl::DelayedTask;
using vltest::ManualDelayClock;

TEST(DelayedTask, RunsOnceWhenDueAndNotAfterCancelReassignmentOrTheOwnersEnd) {
    ManualDelayClock clock;
    QObject owner;
    QStringList ran;

    DelayedTask task(
        &owner, 3s, [&] { ran << "first"; }, clock);
    EXPECT_TRUE(task.isScheduled());
    clock.advance(2999ms);
    EXPECT_TRUE(ran.isEmpty());
    clock.advance(1ms);
    EXPECT_EQ(ran, QStringList{"first"});
    EXPECT_FALSE(task.isScheduled());
    clock.advance(10s);
    EXPECT_EQ(ran.size(), 1);

    // A newer task replaces an older one.
    task = DelayedTask(
        &owner, 1s, [&] { ran << "old"; }, clock);
    task = DelayedTask(
        &owner, 2s, [&] { ran << "new"; }, clock);
    EXPECT_EQ(clock.scheduledCount(), 1);
    clock.advance(5s);
    EXPECT_EQ(ran, (QStringList{"first", "new"}));

    task = DelayedTask(
        &owner, 1s, [&] { ran << "cancelled"; }, clock);
    task.cancel();
    clock.advance(5s);
    EXPECT_EQ(ran.size(), 2);

    // A task that outlives its owner does nothing.
    auto gone = std::make_unique<QObject>();
    DelayedTask orphan(
        gone.get(), 1s, [&] { ran << "orphan"; }, clock);
    gone.reset();
    clock.advance(5s);
    EXPECT_EQ(ran.size(), 2);
}

TEST(DelayedTask, MayCancelItselfAndScheduleAnotherWhileRunning) {
    ManualDelayClock clock;
    QObject owner;
    int runs = 0;
    DelayedTask task;
    std::function<void()> again = [&] {
        ++runs;
        task.cancel();
        if (runs < 3) {
            task = DelayedTask(&owner, 1s, again, clock);
        }
    };
    task = DelayedTask(&owner, 1s, again, clock);
    clock.advance(10s);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(clock.now(), 10s);
}

TEST(DelayedTask, SystemClockRunsOnTheEventLoop) {
    QObject owner;
    bool ran = false;
    bool cancelledRan = false;
    DelayedTask task(&owner, 5ms, [&] { ran = true; });
    DelayedTask cancelled(&owner, 1ms, [&] { cancelledRan = true; });
    cancelled.cancel();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ran; }, 30000));
    EXPECT_FALSE(cancelledRan);
}
