#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/types.h>

namespace vl {

// The few file operations whose exact modes and atomicity the application's files depend on.
// Every failure throws PlatformFailure with the POSIX error of the failed step.
class FileManager {
public:
    // Creates `path` and every missing folder above it with `mode`; an existing folder is kept as
    // it is. Fails when something that is not a folder stands in the way.
    static void createDirectory(const QString& path, mode_t mode);

    // Replaces `path` with `data` through a temporary file in the same folder and a rename, so a
    // reader sees the old or the new content, never a part. The new file has `mode` from the
    // start; the temporary file is removed when any step fails.
    static void writeAtomically(const QString& path, const QByteArray& data, mode_t mode);

    // The whole content of the file at `path`, read to its end.
    static QByteArray readFile(const QString& path);
    // The same, but nothing when there is no file at `path` (any other failure still throws).
    static std::optional<QByteArray> readFileIfExists(const QString& path);

    // Up to `length` bytes of the open file `fd` from `offset`, fewer where the file ends first.
    static QByteArray readAt(int fd, qint64 offset, qint64 length);

    // Removes a file, a socket or a symbolic link (not what it points to).
    static void removeItem(const QString& path);

    // Copies the folder `source` whole to `destination`, whose parent must exist and which must
    // not: files with their content, permission bits and modification times, folders with their
    // permission bits, and symbolic links whose target stays inside `source`. Nothing is read
    // through a link: one that leads elsewhere is left behind, as are sockets, pipes and devices.
    // The copy is made in a hidden folder beside `destination` and renamed into place, so after a
    // failure `destination` still does not exist.
    static void copyDirectory(const QString& source, const QString& destination);

    FileManager() = delete;
};

} // namespace vl
