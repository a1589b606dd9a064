#pragma once

#include "platform/PlatformError.h"

#include <QString>

namespace vl {

// Turns whatever went wrong on a connection into the one Chinese sentence the user sees. Both
// forms are pure and may be called from any thread.
class ConnectionFailure {
public:
    // For an error value: direct-route refusals, URL errors (by code, socket stage, HTTP status
    // and the POSIX error underneath, with a bracketed suffix naming them), POSIX errors.
    static QString description(const PlatformError& error);
    // For a failure text of a client or the "message" of a server error, mostly English, matched
    // by substring after lower-casing.
    static QString description(const QString& message);

    // The domain of the route refusals of the Network-framework style transport.
    static inline const QString directConnectionDomain = QStringLiteral("VantraLoom.DirectConnection");

    ConnectionFailure() = delete;
};

} // namespace vl
