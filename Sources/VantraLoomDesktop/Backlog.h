#pragma once

#include <atomic>

namespace vld {

// Tells the request thread that requests pile up behind the one it runs, so a request that waits
// can end early with its own honest error instead of letting the queue reach its bound. It holds
// the level, not an edge: crowded for as long as enough lines wait.
class Backlog {
public:
    Backlog();
    ~Backlog();
    Backlog(const Backlog&) = delete;
    Backlog& operator=(const Backlog&) = delete;

    bool crowded() const { return flag.load(); }
    // Readable exactly while crowded; -1 where none could be made (`crowded()` still tells).
    int descriptor() const { return fd; }

    // Called by the queue under its lock whenever the number of waiting lines changes.
    void set(bool crowded);

private:
    int fd;
    std::atomic<bool> flag{false};
};

} // namespace vld
