#pragma once

#include <QByteArray>
#include <functional>

namespace vld {

class DesktopOutput;
class RequestQueue;

// Reads request lines from a descriptor (standard input) on its own thread and offers them to the
// queue. It stops at the end of input, at a line over the size limit and when the queue refuses a
// line; then it asks for the shutdown and finishes the queue. It never holds more than one line of
// at most `maxLineBytes` + 1 bytes, however long the line the controller sends.
class LineReader {
public:
    static constexpr qsizetype maxLineBytes = 1'048'576;

    LineReader(int fd, RequestQueue& queue, DesktopOutput& output, std::function<void()> scheduleShutdown);

    // Blocks until reading stops.
    void run();

private:
    bool deliver(QByteArray& line);

    int fd;
    RequestQueue& queue;
    DesktopOutput& output;
    std::function<void()> scheduleShutdown;
};

} // namespace vld
