#include "terminal/TerminalImage.h"

#include "platform/Graphemes.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vl {

namespace {

[[noreturn]] void throwFileError(const char* what, const QString& path, int error) {
    throw std::filesystem::filesystem_error(what,
                                            std::filesystem::path(QFile::encodeName(path).toStdString()),
                                            std::error_code(error, std::generic_category()));
}

// Reads at most `limit` bytes of the file. The descriptor is closed on every path; an error of
// the close is of no interest once the bytes are in.
QByteArray readFile(const QString& path, qint64 limit) {
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking, so a named pipe given as a file cannot hang the reader; regular files read
    // the same either way.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        throwFileError("cannot open file", path, errno);
    }
    QByteArray bytes;
    char buffer[65536];
    while (bytes.size() < limit) {
        const ssize_t n =
            ::read(fd, buffer, size_t(std::min<qint64>(qint64(sizeof buffer), limit - bytes.size())));
        if (n > 0) {
            bytes.append(buffer, qsizetype(n));
        } else if (n == 0 || errno == EAGAIN) {
            break;
        } else if (errno != EINTR) {
            const int error = errno;
            ::close(fd);
            throwFileError("cannot read file", path, error);
        }
    }
    ::close(fd);
    return bytes;
}

// The longest run of whole user-perceived characters from the start that fits in `bytes` UTF-8 bytes.
QString firstBytes(const QString& text, qsizetype bytes) {
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (qsizetype next = graphemes.toNextBoundary(); next >= 0; next = graphemes.toNextBoundary()) {
        if (text.left(next).toUtf8().size() > bytes) {
            break;
        }
        end = next;
    }
    return text.left(end);
}

// Characters a staged path may not contain, because the attachment queue refuses such paths
// (shell and quoting characters) or because they would change the folder the file lands in.
bool isRefusedInFileName(char32_t c) {
    static constexpr char32_t refused[] = {U'[', U']', U'"', U'\'', U'`', U'$', U'\\', U';', U'|', U'&',
                                           U'<', U'>', U'(', U')',  U'{', U'}', U'!',  U'*', U'?', U'/'};
    return std::find(std::begin(refused), std::end(refused), c) != std::end(refused);
}

QString safeFileName(const QString& name) {
    QString safe;
    for (const char32_t c : name.toUcs4()) {
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Format) {
            continue;
        }
        if (isRefusedInFileName(c)) {
            safe.append(QLatin1Char('_'));
        } else {
            safe.append(QString::fromUcs4(&c, 1));
        }
    }
    if (safe.isEmpty() || safe == QLatin1String(".") || safe == QLatin1String("..")) {
        return QStringLiteral("attachment");
    }
    // A file name holds at most 255 bytes; a long name keeps its extension.
    constexpr qsizetype nameMax = 255;
    if (safe.toUtf8().size() <= nameMax) {
        return safe;
    }
    const qsizetype dot = safe.lastIndexOf(QLatin1Char('.'));
    QString extension;
    if (dot > 0 && safe.size() - dot <= 32) {
        extension = safe.mid(dot);
    }
    const QString stem = safe.left(safe.size() - extension.size());
    return firstBytes(stem, nameMax - extension.toUtf8().size()) + extension;
}

QByteArray encodeImage(const QImage& image, const char* format, int quality) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0) {
        writer.setQuality(quality);
    }
    if (!writer.write(image)) {
        throw TerminalImage::Failure(TerminalImage::conversionFailedText);
    }
    return bytes;
}

// Decodes straight to an image whose longer side is at most 2048 pixels, upright as its
// orientation tag says, never enlarged.
QImage decodeThumbnail(const QByteArray& data) {
    if (data.isEmpty() || data.size() > TerminalImage::maximumImageFileBytes) {
        throw TerminalImage::Failure(TerminalImage::unreadableImageText);
    }
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    if (!reader.canRead()) {
        throw TerminalImage::Failure(TerminalImage::unreadableImageText);
    }
    const QSize stored = reader.size();
    const int limit = TerminalImage::maximumPixelSize;
    if (stored.isValid() && std::max(stored.width(), stored.height()) > limit) {
        // The scale is the same on both axes, so it holds before and after the orientation.
        const double scale = double(limit) / std::max(stored.width(), stored.height());
        reader.setScaledSize(QSize(std::max(1, int(std::lround(stored.width() * scale))),
                                   std::max(1, int(std::lround(stored.height() * scale)))));
    }
    QImage image = reader.read();
    if (image.isNull()) {
        throw TerminalImage::Failure(TerminalImage::unreadableImageText);
    }
    if (std::max(image.width(), image.height()) > limit) {
        image = image.scaled(limit, limit, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}

TerminalImage encodeDecoded(const QImage& image) {
    const QByteArray png = encodeImage(image, "png", -1);
    if (png.size() <= TerminalImage::maximumEncodedBytes) {
        return TerminalImage(png, TerminalImage::pngMime);
    }
    // JPEG has no transparency: draw onto opaque white in sRGB.
    QImage source = image;
    if (source.colorSpace().isValid() && source.colorSpace() != QColorSpace(QColorSpace::SRgb)) {
        source.convertToColorSpace(QColorSpace::SRgb);
    }
    QImage canvas(source.size(), QImage::Format_RGB32);
    if (canvas.isNull()) {
        throw TerminalImage::Failure(TerminalImage::conversionFailedText);
    }
    canvas.setColorSpace(QColorSpace::SRgb);
    canvas.fill(Qt::white);
    {
        QPainter painter(&canvas);
        painter.drawImage(canvas.rect(), source);
    }
    const QByteArray jpeg = encodeImage(canvas, "jpeg", TerminalImage::jpegQuality);
    if (jpeg.size() > TerminalImage::maximumEncodedBytes) {
        throw TerminalImage::Failure(TerminalImage::encodedTooLargeText);
    }
    return TerminalImage(jpeg, TerminalImage::jpegMime);
}

} // namespace

TerminalImage TerminalImage::encode(const TerminalImageSource& source) {
    switch (source.kind()) {
    case TerminalImageSource::Kind::file: {
        // The size is checked before a byte is read, so an oversized file is never loaded. Only a
        // regular file has a size worth the name: a folder, a pipe or a device counts as unknown.
        const QString path = source.url().toLocalFile();
        struct stat info {};
        if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0 ||
            !S_ISREG(info.st_mode) || info.st_size > maximumImageFileBytes) {
            throw Failure(imageTooLargeText);
        }
        return encodeDecoded(decodeThumbnail(readFile(path, maximumImageFileBytes + 1)));
    }
    case TerminalImageSource::Kind::document: {
        const QString path = source.url().toLocalFile();
        struct stat info {};
        if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0 ||
            !S_ISREG(info.st_mode) || info.st_size < 1 || info.st_size > maximumDocumentBytes) {
            throw Failure(documentRejectedText);
        }
        // Read with a bound, so a file that grew meanwhile cannot be loaded whole.
        const QByteArray bytes = readFile(path, maximumDocumentBytes + 1);
        if (bytes.isEmpty() || bytes.size() > maximumDocumentBytes) {
            throw Failure(documentTooLargeText);
        }
        return TerminalImage(bytes, documentMime,
                             Graphemes::cut(source.url().fileName(), maximumFileNameCharacters));
    }
    case TerminalImageSource::Kind::clipboard:
        return encodeDecoded(decodeThumbnail(source.data()));
    }
    throw Failure(unreadableImageText);
}

QString TerminalImage::stagedFileName() const {
    if (m_mime == pngMime) {
        return QStringLiteral("image.png");
    }
    if (m_mime == jpegMime) {
        return QStringLiteral("image.jpg");
    }
    // A document keeps its name, so the agent sees what kind of file it is.
    return safeFileName(fileName.value_or(QString()));
}

QString TerminalImage::saveLocal(const QString& root) const {
    const QString folder =
        root + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // Create the missing folders down to the new one, each with mode 0700.
    const QStringList parts = folder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path = folder.startsWith(QLatin1Char('/')) ? QString() : QStringLiteral(".");
    for (qsizetype i = 0; i < parts.size(); ++i) {
        path += QLatin1Char('/') + parts.at(i);
        const QByteArray name = QFile::encodeName(path);
        const bool last = i == parts.size() - 1;
        if (::mkdir(name.constData(), 0700) == 0) {
            ::chmod(name.constData(), 0700);
        } else if (errno != EEXIST || last) {
            throwFileError("cannot create folder", path, errno);
        }
    }
    const QString file = folder + QLatin1Char('/') + stagedFileName();
    const QByteArray name = QFile::encodeName(file);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throwFileError("cannot create file", file, errno);
    }
    qsizetype written = 0;
    while (written < m_data.size()) {
        const ssize_t n = ::write(fd, m_data.constData() + written, size_t(m_data.size() - written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throwFileError("cannot write file", file, error);
        }
        written += n;
    }
    if (::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        throwFileError("cannot set file permissions", file, error);
    }
    if (::close(fd) != 0) {
        throwFileError("cannot write file", file, errno);
    }
    return file;
}

} // namespace vl
