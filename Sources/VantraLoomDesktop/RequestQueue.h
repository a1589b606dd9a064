#pragma once

#include "Backlog.h"

#include <QByteArray>
#include <QJsonObject>
#include <QStringList>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace vld {

// A line waiting for the request loop.
struct QueuedRequest {
    QByteArray line;
    // The kept ids of pointer moves that gave way to this one, oldest first: each is answered as this
    // one is, before it.
    QStringList givenWay;
};

// The only buffer between the line reader and the request loop: at most `capacity` waiting lines.
// When full it keeps the oldest and refuses the new one, so a flood of input ends the run instead of
// growing memory.
//
// The pointer is a state, not a path: a move that arrives while a move of the same kind waits last
// takes its place, and the waiting one is answered with it. A viewer sends moves all the time the
// user moves the mouse, also while a long request runs; they never fill the queue. Only moves whose
// positions both pass the request's checks trade places: a move to a bad position gets its own
// error, and one to a good position is not left undone by a later bad one. Such answers are held
// for at most `givenWayCapacity` moves in all; beyond that, moves queue as other lines do.
class RequestQueue {
public:
    static constexpr std::size_t capacity = 64;
    static constexpr qsizetype givenWayCapacity = 65536;
    // The backlog is crowded from this many waiting lines on: about a second of a person's typing
    // (a press and a release a line), well before the bound.
    static constexpr std::size_t crowdedAt = capacity / 4;

    // Called on the reader's thread after a line was queued or the queue finished.
    void setWakeUp(std::function<void()> wakeUp);

    // False when `capacity` lines already wait.
    bool offer(QByteArray line);
    // No more lines will come; the waiting ones are still handed out.
    void finish();

    std::optional<QueuedRequest> take();
    // Finished and nothing waits any more.
    bool drained() const;
    std::size_t waiting() const;
    // Crowded while at least `crowdedAt` lines wait; moves that take another's place add none.
    const Backlog& backlog() const { return crowding; }

private:
    struct Entry {
        QueuedRequest request;
        // For a pointer move: the request without its id and position, which must match for a later
        // move to take its place; empty otherwise.
        QJsonObject motion;
        // A move whose position passes the request's checks: answering it as a later such move is
        // answered loses nothing.
        bool validPosition = false;
        QString moveId; // its kept id
    };

    void wake();
    // With the lock held, after the number of waiting lines changed.
    void updateBacklog() { crowding.set(lines.size() >= crowdedAt); }

    mutable std::mutex lock;
    std::deque<Entry> lines;
    qsizetype givenWay = 0;
    bool finished = false;
    std::function<void()> wakeUp;
    Backlog crowding;
};

} // namespace vld
