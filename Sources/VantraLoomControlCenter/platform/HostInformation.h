#pragma once

#include <QString>

#include <optional>

namespace vl {

// The computer's name as the user knows it: the pretty host name that systemd-hostnamed keeps,
// or the machine's host name when no pretty name is set or hostnamed does not answer.
class HostInformation {
public:
    // Empty when the system gives no name at all. Blocks while hostnamed is asked (up to D-Bus's
    // 25-second time-out per call when it does not answer).
    static QString localizedName();

    // The same name, read once for the whole process on a worker thread, which the first call
    // starts. Returns at once: nothing while that read runs.
    static std::optional<QString> cachedLocalizedName();

    // The name to give this computer now, never waiting: the cached name once its read has ended,
    // the machine's host name until then. What the main thread names this computer with (hello,
    // pairings, new sessions), so it never waits for hostnamed. Empty when the system gives none.
    static QString localizedNameNow();

    // The machine's host name, which needs no service.
    static QString hostName();
};

} // namespace vl
