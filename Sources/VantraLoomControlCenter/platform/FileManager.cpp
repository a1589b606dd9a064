#include "platform/FileManager.h"

#include "platform/PlatformFailure.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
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
    qsizetype written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, static_cast<size_t>(data.size() - written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail(n < 0 ? errno : EIO);
        }
        written += n;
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

} // namespace vl
