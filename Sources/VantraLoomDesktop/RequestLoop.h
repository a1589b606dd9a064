#pragma once

#include <QObject>
#include <atomic>
#include <functional>

namespace vld {

class DesktopDriver;
class DesktopOutput;
class RequestQueue;
class StopNotice;

// Takes lines from the queue on the main thread, one request at a time. A shutdown that the reader
// asked for runs before the next line, so lines still waiting are consumed without replies. When the
// queue is drained it shuts down (the driver's shutdown runs once) and calls `finished`. Once `stop`
// is raised otherwise (by a termination signal), it leaves the lines waiting: the event loop that ends
// the helper comes first.
class RequestLoop : public QObject {
public:
    RequestLoop(RequestQueue& queue, DesktopDriver& driver, DesktopOutput& output, StopNotice& stop,
                std::function<void()> finished);

    // Reader thread: raises `stop`, which cuts a request's wait short; the shutdown runs on the main
    // thread at the next point between requests.
    void scheduleShutdown();
    // Any thread: lines may be waiting.
    void wakeUp();

private:
    void drain();

    RequestQueue& queue;
    DesktopDriver& driver;
    DesktopOutput& output;
    StopNotice& stop;
    std::function<void()> finished;
    std::atomic<bool> shutdownRequested{false};
    bool done = false;
};

} // namespace vld
