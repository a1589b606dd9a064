#pragma once

#include <QObject>
#include <atomic>
#include <functional>

namespace vld {

class DesktopDriver;
class DesktopOutput;
class RequestQueue;

// Takes lines from the queue on the main thread, one request at a time. A shutdown that the reader
// asked for runs before the next line, so lines still waiting are consumed without replies. When the
// queue is drained it shuts down once more and calls `finished`.
class RequestLoop : public QObject {
public:
    RequestLoop(RequestQueue& queue, DesktopDriver& driver, DesktopOutput& output,
                std::function<void()> finished);

    // Reader thread: the shutdown runs on the main thread at the next point between requests.
    void scheduleShutdown();
    // Any thread: lines may be waiting.
    void wakeUp();

private:
    void drain();

    RequestQueue& queue;
    DesktopDriver& driver;
    DesktopOutput& output;
    std::function<void()> finished;
    std::atomic<bool> shutdownRequested{false};
    bool done = false;
};

} // namespace vld
