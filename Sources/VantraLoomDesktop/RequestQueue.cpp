#include "RequestQueue.h"

#include "TextLimits.h"

#include <QJsonDocument>
#include <cmath>
#include <utility>

namespace vld {
namespace {

// Longer lines are never plain pointer moves; they are not parsed here.
constexpr qsizetype longestMove = 4096;

struct Move {
    QJsonObject motion;
    bool validPosition = false;
    QString id;
};

// The line as a pointer request that only moves the pointer ("action" absent, not a string, or
// "move"), or nothing.
std::optional<Move> moveOf(const QByteArray& line) {
    if (line.size() > longestMove || !line.contains("pointer")) {
        return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(line);
    QJsonObject request = document.object();
    if (request.value("op") != QJsonValue("pointer")) {
        return std::nullopt;
    }
    const QJsonValue action = request.value("action");
    if (action.isString() && action.toString() != "move") {
        return std::nullopt;
    }
    auto inRange = [](const QJsonValue& value) {
        return value.isDouble() && std::isfinite(value.toDouble()) && value.toDouble() >= 0 &&
               value.toDouble() <= 1;
    };
    Move move;
    move.validPosition = inRange(request.value("x")) && inRange(request.value("y"));
    const QJsonValue id = request.value("id");
    move.id = firstCharacters(id.isString() ? id.toString() : QString(), 128);
    for (const char* key : {"id", "x", "y"}) {
        request.remove(QLatin1String(key));
    }
    move.motion = request;
    return move;
}

} // namespace

void RequestQueue::setWakeUp(std::function<void()> callback) {
    std::lock_guard guard(lock);
    wakeUp = std::move(callback);
}

bool RequestQueue::offer(QByteArray line) {
    std::optional<Move> move = moveOf(line);
    {
        std::lock_guard guard(lock);
        if (finished) {
            return false;
        }
        if (move && !lines.empty() && givenWay < givenWayCapacity) {
            Entry& last = lines.back();
            if (last.validPosition && move->validPosition && last.motion == move->motion) {
                last.request.givenWay.append(std::exchange(last.moveId, move->id));
                ++givenWay;
                last.request.line = std::move(line);
                return true;
            }
        }
        if (lines.size() >= capacity) {
            return false;
        }
        Entry entry{{std::move(line), {}}, {}, false, {}};
        if (move) {
            entry.motion = std::move(move->motion);
            entry.validPosition = move->validPosition;
            entry.moveId = std::move(move->id);
        }
        lines.push_back(std::move(entry));
        updateBacklog();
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

std::optional<QueuedRequest> RequestQueue::take() {
    std::lock_guard guard(lock);
    if (lines.empty()) {
        return std::nullopt;
    }
    QueuedRequest request = std::move(lines.front().request);
    lines.pop_front();
    updateBacklog();
    givenWay -= request.givenWay.size();
    return request;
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
