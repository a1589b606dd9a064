#pragma once

#include "platform/Error.h"
#include "platform/PlatformError.h"

namespace vl {

// A PlatformError thrown: what file and socket operations fail with when the caller passes the
// system's own error on (a folder that cannot be created, a file that cannot be written).
class PlatformFailure : public Error {
public:
    explicit PlatformFailure(PlatformError error) : m_error(std::move(error)) {}

    // The POSIX error of the current errno.
    static PlatformFailure fromErrno();

    const PlatformError& error() const noexcept { return m_error; }
    QString description() const override { return m_error.description(); }

private:
    PlatformError m_error;
};

} // namespace vl
