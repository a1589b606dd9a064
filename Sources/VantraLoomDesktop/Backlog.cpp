#include "Backlog.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vld {

Backlog::Backlog() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Backlog::~Backlog() {
    if (fd >= 0) {
        close(fd);
    }
}

void Backlog::set(bool crowded) {
    if (flag.load() == crowded) {
        return;
    }
    // The counter is 1 while crowded and 0 otherwise. Whoever wakes on the descriptor finds the
    // flag raised: it is raised before the counter is set, and lowered after the counter is read.
    std::uint64_t counter = 1;
    if (crowded) {
        flag.store(true);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t written = write(fd, &counter, sizeof counter);
        }
    } else {
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t drained = read(fd, &counter, sizeof counter);
        }
        flag.store(false);
    }
}

} // namespace vld
