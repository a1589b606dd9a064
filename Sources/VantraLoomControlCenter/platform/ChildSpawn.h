#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace vl {

// Starts a child in a process group of its own from its first instruction, so a kill of the group
// reaches everything it forks (unless a descendant leaves with setsid). Standard input is the null
// device; standard output and error go to the given descriptors; no other descriptor is inherited;
// signals start at their defaults, none blocked.
class ChildSpawn {
public:
    // The child's pid; throws PlatformFailure with the spawn's error.
    static pid_t start(const QString& executable, const QStringList& arguments,
                       const QMap<QString, QString>& environment, const QString& workingDirectory,
                       int standardOutput, int standardError);

    ChildSpawn() = delete;
};

} // namespace vl
