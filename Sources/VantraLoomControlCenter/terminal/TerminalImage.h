#pragma once

#include "platform/Error.h"
#include "terminal/TerminalImageSource.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace vl {

// One attachment as it travels: a bounded byte buffer with its MIME type. Images are decoded,
// scaled down and re-encoded (PNG, or JPEG when the PNG is too large); other files travel as they
// are, within a smaller limit, with their name.
class TerminalImage {
public:
    // A user-visible reason why an attachment could not be prepared.
    class Failure : public Error {
    public:
        using Error::Error;
        QString errorDescription() const { return description(); }
    };

    static constexpr qint64 maximumImageFileBytes = 41'943'040; // also any buffer handed to decoding
    static constexpr int maximumPixelSize = 2048;               // the longer side of the decoded image
    static constexpr qint64 maximumEncodedBytes = 4'194'304;
    static constexpr qint64 maximumDocumentBytes = 4'194'304;
    static constexpr int jpegQuality = 82;
    static constexpr qsizetype maximumFileNameCharacters = 255;

    static inline const QString pngMime = QStringLiteral("image/png");
    static inline const QString jpegMime = QStringLiteral("image/jpeg");
    static inline const QString documentMime = QStringLiteral("application/octet-stream");

    static inline const QString imageTooLargeText = QStringLiteral("原始图片不能超过 40 MB。");
    static inline const QString documentRejectedText =
        QStringLiteral("请选择非空的普通文件，大小不能超过 4 MB。");
    static inline const QString documentTooLargeText = QStringLiteral("文件大小超过 4 MB。");
    static inline const QString unreadableImageText =
        QStringLiteral("无法读取图片，请选择 PNG、JPEG、HEIC 或其他系统支持的图片。");
    static inline const QString conversionFailedText = QStringLiteral("图片转换失败。");
    static inline const QString encodedTooLargeText =
        QStringLiteral("转换后的图片超过 4 MB，请缩小图片后重试。");

    TerminalImage(QByteArray data, QString mime, std::optional<QString> fileName = std::nullopt)
        : m_data(std::move(data)), m_mime(std::move(mime)), fileName(std::move(fileName)) {}

    const QByteArray& data() const { return m_data; }
    const QString& mime() const { return m_mime; }

    // Reads and encodes what the user gave. Blocks on files and decoding: call it off the main
    // thread. Throws Failure with the user's text, or std::filesystem::filesystem_error when a
    // file cannot be read.
    static TerminalImage encode(const TerminalImageSource& source);

    // Writes the attachment into a new folder (a random upper-case UUID, mode 0700) under root,
    // never over an existing file, with mode 0600, and answers the file's path. Images are named
    // "image.png" or "image.jpg"; a document keeps its own name, made safe for a file name (see
    // stagedFileName()). Throws std::filesystem::filesystem_error.
    QString saveLocal(const QString& root) const;

    // The name the attachment is staged under.
    QString stagedFileName() const;

    bool operator==(const TerminalImage&) const = default;

private:
    QByteArray m_data;
    QString m_mime;

public:
    // A document's name (its URL's last path component, at most 255 characters); absent for images.
    std::optional<QString> fileName;
};

} // namespace vl
