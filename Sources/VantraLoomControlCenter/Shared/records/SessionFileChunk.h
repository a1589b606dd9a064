#pragma once

#include "Shared/records/ControlMessage.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace vl {

// One chunk of a workspace file read from a Host ("session_file_result"). `path` and `rootPath`
// are paths on the Host, shown and sent back, never used as local paths; `name` is checked to be a
// single plain file name.
struct SessionFileChunk {
    static constexpr qint64 maximumFileSize = 20971520;
    static constexpr qsizetype maximumChunkSize = 131072;

    std::optional<QString> path;
    std::optional<QString> rootPath;
    QString name;
    qint64 size = 0;
    QString version;
    qint64 offset = 0;
    QByteArray data;
    bool eof = false;

    // The chunk of a "session_file_result", or nothing when any rule of the chunk is broken.
    static std::optional<SessionFileChunk> fromMessage(const ControlMessage& message);

    // A name that is not empty, not "." or "..", without "/" or "\", and without control or
    // format characters. Directory listings use the same rule.
    static bool isAcceptableName(const QString& name);
};

} // namespace vl
