#include "LineReader.h"

#include "DesktopOutput.h"
#include "RequestQueue.h"

#include <QString>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace vld {

LineReader::LineReader(int fd, RequestQueue& queue, DesktopOutput& output,
                       std::function<void()> scheduleShutdown)
    : fd(fd), queue(queue), output(output), scheduleShutdown(std::move(scheduleShutdown)) {}

bool LineReader::deliver(QByteArray& line) {
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    if (line.size() > maxLineBytes) {
        output.writeStreamFailure("Desktop request too large");
        return false;
    }
    // Invalid UTF-8 becomes U+FFFD here, before the JSON parser sees it.
    QByteArray text = QString::fromUtf8(line).toUtf8();
    line.clear();
    if (!queue.offer(std::move(text))) {
        output.writeStreamFailure("Desktop command queue overflow");
        return false;
    }
    return true;
}

void LineReader::run() {
    // A trailing "\r" is removed after the line ends, so one byte beyond the limit may be held.
    constexpr qsizetype holdLimit = maxLineBytes + 1;
    char chunk[65536];
    QByteArray line;
    bool reading = true;
    while (reading) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Standard input may have been handed over in non-blocking mode; wait for data instead.
            pollfd wanted{fd, POLLIN, 0};
            ::poll(&wanted, 1, -1);
            continue;
        }
        if (got <= 0) {
            if (!line.isEmpty()) {
                deliver(line);
            }
            break;
        }
        const char* cursor = chunk;
        const char* end = chunk + got;
        while (cursor < end) {
            const char* newline = static_cast<const char*>(memchr(cursor, '\n', end - cursor));
            const char* stop = newline ? newline : end;
            if (line.size() + (stop - cursor) > holdLimit) {
                output.writeStreamFailure("Desktop request too large");
                reading = false;
                break;
            }
            line.append(cursor, stop - cursor);
            if (!newline) {
                break;
            }
            cursor = newline + 1;
            if (!deliver(line)) {
                reading = false;
                break;
            }
        }
    }
    scheduleShutdown();
    queue.finish();
}

} // namespace vld
