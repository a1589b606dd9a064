#pragma once

#include "XConnection.h"

#include <QJsonObject>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vld {

struct DesktopFrameSink;

// The frame thread of one capture stream, with its own X connection. It ticks at the stream's rate,
// skips ticks whose pixels equal the last frame it sent, passes at most one frame through the sink's
// gate, and reports once when the server or the monitor goes away.
class FrameStream {
public:
    using Emit = std::function<void(const QJsonObject&)>;

    struct Settings {
        Monitor monitor;
        int width = 0;
        int height = 0;
        int fps = 12;
        qint64 generation = 0;
    };

    FrameStream(std::unique_ptr<XConnection> connection, Settings settings,
                std::shared_ptr<DesktopFrameSink> sink, Emit sendEvent);
    // Stops the thread and waits for it.
    ~FrameStream();

private:
    void run();
    bool monitorPresent();
    bool waitForTick();

    std::unique_ptr<XConnection> connection;
    Settings settings;
    std::shared_ptr<DesktopFrameSink> sink;
    Emit sendEvent;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

} // namespace vld
