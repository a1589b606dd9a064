#include "StopNotice.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vld {

StopNotice::StopNotice() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopNotice::~StopNotice() {
    if (fd >= 0) {
        close(fd);
    }
}

void StopNotice::raise() {
    flag.store(true);
    if (fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
    }
}

} // namespace vld
