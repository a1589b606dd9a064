#pragma once

#include <QByteArray>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace vld {

// The only buffer between the line reader and the request loop: at most `capacity` waiting lines.
// When full it keeps the oldest and refuses the new one, so a flood of input ends the run instead of
// growing memory.
class RequestQueue {
public:
    static constexpr std::size_t capacity = 64;

    // Called on the reader's thread after a line was queued or the queue finished.
    void setWakeUp(std::function<void()> wakeUp);

    // False when `capacity` lines already wait.
    bool offer(QByteArray line);
    // No more lines will come; the waiting ones are still handed out.
    void finish();

    std::optional<QByteArray> take();
    // Finished and nothing waits any more.
    bool drained() const;
    std::size_t waiting() const;

private:
    void wake();

    mutable std::mutex lock;
    std::deque<QByteArray> lines;
    bool finished = false;
    std::function<void()> wakeUp;
};

} // namespace vld
