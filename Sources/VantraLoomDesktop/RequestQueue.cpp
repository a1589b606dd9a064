#include "RequestQueue.h"

namespace vld {

void RequestQueue::setWakeUp(std::function<void()> callback) {
    std::lock_guard guard(lock);
    wakeUp = std::move(callback);
}

bool RequestQueue::offer(QByteArray line) {
    {
        std::lock_guard guard(lock);
        if (finished || lines.size() >= capacity) {
            return false;
        }
        lines.push_back(std::move(line));
    }
    wake();
    return true;
}

void RequestQueue::finish() {
    {
        std::lock_guard guard(lock);
        finished = true;
    }
    wake();
}

std::optional<QByteArray> RequestQueue::take() {
    std::lock_guard guard(lock);
    if (lines.empty()) {
        return std::nullopt;
    }
    QByteArray line = std::move(lines.front());
    lines.pop_front();
    return line;
}

bool RequestQueue::drained() const {
    std::lock_guard guard(lock);
    return finished && lines.empty();
}

std::size_t RequestQueue::waiting() const {
    std::lock_guard guard(lock);
    return lines.size();
}

void RequestQueue::wake() {
    std::function<void()> callback;
    {
        std::lock_guard guard(lock);
        callback = wakeUp;
    }
    if (callback) {
        callback();
    }
}

} // namespace vld
