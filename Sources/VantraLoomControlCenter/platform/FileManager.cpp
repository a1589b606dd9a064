#include "platform/FileManager.h"

#include "platform/FileDescriptor.h"
#include "platform/PlatformFailure.h"

#include <QDir>
#include <QFileInfo>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace vl {

namespace {

void makeOne(const QByteArray& path, mode_t mode) {
    if (::mkdir(path.constData(), mode) == 0) {
        return;
    }
    const int saved = errno;
    struct stat st {};
    if (saved == EEXIST && ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return;
    }
    throw PlatformFailure(PlatformError::posix(saved == EEXIST ? ENOTDIR : saved));
}

// Nothing when opening finds no file and `missingIsNone`.
std::optional<QByteArray> readAll(const QString& path, bool missingIsNone) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (missingIsNone && errno == ENOENT) {
            return std::nullopt;
        }
        throw PlatformFailure::fromErrno();
    }
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw PlatformFailure(PlatformError::posix(error));
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, n);
    }
    ::close(fd);
    return bytes;
}

// Writes all `size` bytes: 0, or the error that stopped it.
int writeAll(int fd, const char* data, qsizetype size) {
    for (qsizetype done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        done += n;
    }
    return 0;
}

int checked(int result) {
    if (result < 0) {
        throw PlatformFailure::fromErrno();
    }
    return result;
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// The names in the open folder `fd`, without "." and "..".
QList<QByteArray> entries(int fd) {
    const int listing = checked(::dup(fd));
    std::unique_ptr<DIR, DirectoryCloser> directory(::fdopendir(listing));
    if (!directory) {
        const int error = errno;
        ::close(listing);
        throw PlatformFailure(PlatformError::posix(error));
    }
    ::rewinddir(directory.get());
    QList<QByteArray> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (!entry) {
            break;
        }
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..") {
            names.append(name);
        }
    }
    if (errno != 0) {
        throw PlatformFailure::fromErrno();
    }
    return names;
}

// Whether a link `depth` folders below the copied folder, with this target, leads only to places
// inside it: a relative target that climbs no higher than that folder and then only descends.
// Descending through real folders or through links that pass the same test stays inside, while a
// ".." after a link could climb out of wherever that link led, so it is refused.
bool staysInside(const QByteArray& target, int depth) {
    if (target.isEmpty() || target.startsWith('/')) {
        return false;
    }
    bool descending = false;
    for (const QByteArray& part : target.split('/')) {
        if (part.isEmpty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (descending || --depth < 0) {
                return false;
            }
        } else {
            descending = true;
        }
    }
    return true;
}

QByteArray linkTarget(int folder, const char* name, const struct stat& link) {
    QByteArray target(static_cast<qsizetype>(std::max<off_t>(link.st_size, 64)) + 1, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::readlinkat(folder, name, target.data(), static_cast<size_t>(target.size()));
        if (n < 0) {
            throw PlatformFailure::fromErrno();
        }
        if (n < target.size()) {
            target.truncate(n);
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Gives a copied file or folder the permission bits and times of its original; never more than
// the owner, group and others bits the original had.
void finish(int fd, const struct stat& original) {
    checked(::fchmod(fd, original.st_mode & 0777));
    const struct timespec times[2] = {original.st_atim, original.st_mtim};
    checked(::futimens(fd, times));
    checked(::fsync(fd));
}

void copyFile(int from, int to, const char* name) {
    // Not blocking: a pipe that took the file's place meanwhile must not stall the copy.
    FileDescriptor input(checked(::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)));
    struct stat original {};
    checked(::fstat(input.get(), &original));
    if (!S_ISREG(original.st_mode)) {
        return;
    }
    FileDescriptor output(
        checked(::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(input.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw PlatformFailure::fromErrno();
        }
        if (n == 0) {
            break;
        }
        if (const int error = writeAll(output.get(), buffer, n)) {
            throw PlatformFailure(PlatformError::posix(error));
        }
    }
    finish(output.get(), original);
    if (!output.close()) {
        throw PlatformFailure::fromErrno();
    }
}

void copyFolder(int from, int to, int depth) {
    for (const QByteArray& name : entries(from)) {
        struct stat entry {};
        checked(::fstatat(from, name.constData(), &entry, AT_SYMLINK_NOFOLLOW));
        if (S_ISDIR(entry.st_mode)) {
            checked(::mkdirat(to, name.constData(), 0700));
            FileDescriptor source(
                checked(::openat(from, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
            FileDescriptor copy(
                checked(::openat(to, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
            copyFolder(source.get(), copy.get(), depth + 1);
            struct stat original {};
            checked(::fstat(source.get(), &original));
            finish(copy.get(), original);
        } else if (S_ISREG(entry.st_mode)) {
            copyFile(from, to, name.constData());
        } else if (S_ISLNK(entry.st_mode)) {
            const QByteArray target = linkTarget(from, name.constData(), entry);
            if (staysInside(target, depth)) {
                checked(::symlinkat(target.constData(), to, name.constData()));
            }
        }
        // Sockets, pipes and devices belong to whatever made them; they are not carried.
    }
}

// Removes `name` in the folder `parent` with everything below it, never following a link.
void removeTree(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        FileDescriptor folder(fd);
        // A copied folder without write permission still lets its entries go.
        ::fchmod(folder.get(), 0700);
        try {
            for (const QByteArray& entry : entries(folder.get())) {
                if (::unlinkat(folder.get(), entry.constData(), 0) != 0 && errno == EISDIR) {
                    removeTree(folder.get(), entry.constData());
                }
            }
        } catch (const PlatformFailure&) {
            // What cannot be listed stays; removing the rest is all that is left to do.
        }
        ::unlinkat(parent, name, AT_REMOVEDIR);
    } else {
        ::unlinkat(parent, name, 0);
    }
}

} // namespace

void FileManager::createDirectory(const QString& path, mode_t mode) {
    const QString clean =
        QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;
    for (const QString& part : parts) {
        current += QLatin1Char('/') + part;
        makeOne(QFile::encodeName(current), mode);
    }
}

void FileManager::writeAtomically(const QString& path, const QByteArray& data, mode_t mode) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    QByteArray pattern = folder + "/." + QFile::encodeName(QFileInfo(path).fileName()) + ".XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw PlatformFailure::fromErrno();
    }
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(pattern.constData());
        throw PlatformFailure(PlatformError::posix(error));
    };
    if (::fchmod(fd, mode) != 0) {
        fail(errno);
    }
    if (const int error = writeAll(fd, data.constData(), data.size())) {
        fail(error);
    }
    if (::fsync(fd) != 0) {
        fail(errno);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(pattern.constData());
        throw PlatformFailure(PlatformError::posix(error));
    }
    if (::rename(pattern.constData(), target.constData()) != 0) {
        const int error = errno;
        ::unlink(pattern.constData());
        throw PlatformFailure(PlatformError::posix(error));
    }
}

QByteArray FileManager::readFile(const QString& path) {
    return *readAll(path, false);
}

std::optional<QByteArray> FileManager::readFileIfExists(const QString& path) {
    return readAll(path, true);
}

QByteArray FileManager::readAt(int fd, qint64 offset, qint64 length) {
    QByteArray bytes(static_cast<qsizetype>(std::max<qint64>(length, 0)), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pread(fd, bytes.data() + done, static_cast<size_t>(bytes.size() - done), offset + done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw PlatformFailure::fromErrno();
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    bytes.truncate(done);
    return bytes;
}

void FileManager::removeItem(const QString& path) {
    if (::unlink(QFile::encodeName(path).constData()) != 0) {
        throw PlatformFailure::fromErrno();
    }
}

void FileManager::copyDirectory(const QString& source, const QString& destination) {
    const QFileInfo place(destination);
    const QByteArray target = QFile::encodeName(place.absoluteFilePath());
    const QByteArray parent = QFile::encodeName(place.absolutePath());
    FileDescriptor from(
        checked(::open(QFile::encodeName(source).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    struct stat original {};
    checked(::fstat(from.get(), &original));
    QByteArray temporary = parent + "/." + QFile::encodeName(place.fileName()) + ".XXXXXX";
    if (!::mkdtemp(temporary.data())) {
        throw PlatformFailure::fromErrno();
    }
    try {
        FileDescriptor copy(
            checked(::open(temporary.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
        copyFolder(from.get(), copy.get(), 0);
        finish(copy.get(), original);
        if (!copy.close()) {
            throw PlatformFailure::fromErrno();
        }
        if (::renameat2(AT_FDCWD, temporary.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) !=
            0) {
            if (errno != EINVAL && errno != ENOSYS) {
                throw PlatformFailure::fromErrno();
            }
            // A file system without the no-replace flag: a plain rename would replace an empty
            // folder that appeared meanwhile, so it is made only onto nothing.
            struct stat existing {};
            if (::lstat(target.constData(), &existing) == 0) {
                throw PlatformFailure(PlatformError::posix(EEXIST));
            }
            checked(::rename(temporary.constData(), target.constData()));
        }
    } catch (...) {
        removeTree(AT_FDCWD, temporary.constData());
        throw;
    }
    // The rename itself reaches the disk with the parent folder.
    const int folder = ::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

} // namespace vl
