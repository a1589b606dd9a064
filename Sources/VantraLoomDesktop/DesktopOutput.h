#pragma once

#include <QJsonObject>
#include <mutex>

namespace vld {

// Writes whole JSON lines to the controller. Safe from any thread: the lock covers only the write,
// so lines from the reader, the request loop and the frame thread never interleave.
class DesktopOutput {
public:
    explicit DesktopOutput(int fd = 1) : fd(fd) {}

    // Writes nothing for an object that JSON cannot carry (a non-finite number); a failed write
    // (the controller closed the pipe) is dropped.
    void write(const QJsonObject& object);

    // The stream failure line: "ok" false and the text, without "id".
    void writeStreamFailure(const QString& text);

private:
    std::mutex lock;
    int fd;
};

} // namespace vld
