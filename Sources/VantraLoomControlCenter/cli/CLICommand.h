#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace vl {

// Runs one child of the companion-tool feature to its end: in a process group of its own, with
// exactly the given environment, its output in a private temporary file, and a hard time-out that
// kills the whole group. Blocks the calling thread; never call it on the main thread.
class CLICommand {
public:
    // The most output handed back: the end of the output, where callers look for their markers.
    static constexpr qint64 outputLimit = 65536;

    // The child's combined standard output and error (its last 64 KiB, decoded as UTF-8 and trimmed)
    // when it exits with status 0. Throws CLIInstallationError on a time-out or another status, and
    // PlatformFailure when the child cannot be started or its output cannot be read back.
    static QString run(const QString& executable, const QStringList& arguments,
                       const QMap<QString, QString>& environment, double timeout);

    CLICommand() = delete;
};

} // namespace vl
