#pragma once

#include "Shared/codec/MessagePackValue.h"
#include "peer/MacPeerPermission.h"

#include <QString>

#include <functional>

namespace vl {

// The four file operations a peer may ask for ("fs.ls", "fs.stat", "fs.read", "fs.write"), confined
// to the grant's roots. Every file is reached by descriptor from "/" one directory at a time with
// opens that refuse symbolic links, so a link placed on the way, also after the path was checked,
// cannot lead outside a root. No FIFO or device is ever opened; writes replace the file atomically.
class MacPeerFiles {
public:
    // Throws MacPeerFailure with the text to show, or PlatformFailure for a system read error.
    static MessagePackValue execute(const QString& op, const MessagePackValue::Map& args,
                                    const MacPeerPermission& permission);

    // Runs between the path check and the descriptor walk; tests use it to swap files for links.
    static void setAfterResolveForTesting(std::function<void()> hook);

    static constexpr int maximumEntries = 1000;
    static constexpr qint64 maximumBytes = 1048576;

    MacPeerFiles() = delete;
};

} // namespace vl
