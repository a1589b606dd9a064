#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace vl {

// What one connection may do on this computer: the master switch, the opened folders (real paths,
// the first is the base folder), file access and command execution.
struct MacPeerPermission {
    enum class FileAccess { off, ro, rw };

    bool enabled = false;
    QStringList roots;
    FileAccess files = FileAccess::off;
    bool execute = false;

    friend bool operator==(const MacPeerPermission&, const MacPeerPermission&) = default;

    // The grant with its roots checked and replaced by their real paths; throws MacPeerFailure.
    MacPeerPermission validated() const;

    QJsonObject toJson() const;
    // Throws MacPeerFailure when a required key is missing or of the wrong kind.
    static MacPeerPermission fromJson(const QJsonObject& object);

    static QString rawValue(FileAccess access);
    static std::optional<FileAccess> fileAccess(const QString& raw);

    static constexpr int maximumRoots = 32;
};

} // namespace vl
