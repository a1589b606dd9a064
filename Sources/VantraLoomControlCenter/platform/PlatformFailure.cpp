#include "platform/PlatformFailure.h"

#include <cerrno>

namespace vl {

PlatformFailure PlatformFailure::fromErrno() {
    return PlatformFailure(PlatformError::posix(errno));
}

} // namespace vl
