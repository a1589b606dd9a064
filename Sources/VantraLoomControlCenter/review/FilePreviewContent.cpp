#include "review/FilePreviewContent.h"

#include "platform/ByteCount.h"
#include "platform/Graphemes.h"
#include "review/FileText.h"

#include <QLocale>
#include <QMimeDatabase>

#include <algorithm>
#include <initializer_list>

namespace vl {

namespace {

QList<QMimeType> typesFor(const QString& extension) {
    if (extension.isEmpty()) {
        return {};
    }
    static const QMimeDatabase database;
    return database.mimeTypesForFileName(QStringLiteral("x.") + extension);
}

bool isOrInheritsPrefix(const QMimeType& type, QLatin1String prefix) {
    if (type.name().startsWith(prefix)) {
        return true;
    }
    const QStringList ancestors = type.allAncestors();
    return std::any_of(ancestors.begin(), ancestors.end(),
                       [&](const QString& a) { return a.startsWith(prefix); });
}

bool anyHasPrefix(const QString& extension, QLatin1String prefix) {
    const QList<QMimeType> types = typesFor(extension);
    return std::any_of(types.begin(), types.end(),
                       [&](const QMimeType& t) { return isOrInheritsPrefix(t, prefix); });
}

bool anyInherits(const QString& extension, std::initializer_list<const char*> names) {
    const QList<QMimeType> types = typesFor(extension);
    for (const QMimeType& type : types) {
        for (const char* name : names) {
            if (type.inherits(QLatin1String(name))) {
                return true;
            }
        }
    }
    return false;
}

QString lowerExtension(const QString& name) {
    return CodeLanguage::pathExtension(name).toLower();
}

} // namespace

bool FilePreviewContent::isPicture(const QString& extension) {
    return anyHasPrefix(extension, QLatin1String("image/")) || anyInherits(extension, {"application/pdf"});
}

bool FilePreviewContent::isMedia(const QString& extension) {
    return anyHasPrefix(extension, QLatin1String("audio/")) ||
           anyHasPrefix(extension, QLatin1String("video/"));
}

bool FilePreviewContent::isDocument(const QString& extension) {
    static const QStringList known{"doc",     "docx", "xls",  "xlsx", "ppt", "pptx", "pages",
                                   "numbers", "key",  "odt",  "ods",  "odp", "epub", "rtf",
                                   "rtfd",    "zip",  "usdz", "ttf",  "otf", "woff", "woff2"};
    if (known.contains(extension)) {
        return true;
    }
    if (extension.isEmpty()) {
        return false;
    }
    // Presentation, spreadsheet, archive, font and 3D content, in that order.
    return anyInherits(extension,
                       {"application/vnd.ms-powerpoint",
                        "application/vnd.openxmlformats-officedocument.presentationml.presentation",
                        "application/vnd.oasis.opendocument.presentation",
                        "application/vnd.apple.keynote"}) ||
           anyInherits(extension,
                       {"application/vnd.ms-excel",
                        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                        "application/vnd.oasis.opendocument.spreadsheet", "application/vnd.apple.numbers"}) ||
           anyInherits(extension,
                       {"application/zip", "application/x-tar", "application/gzip", "application/x-bzip2",
                        "application/x-xz", "application/x-7z-compressed", "application/vnd.rar",
                        "application/x-rar", "application/zstd", "application/x-lzma",
                        "application/x-compressed-tar", "application/x-archive", "application/x-cpio",
                        "application/vnd.debian.binary-package", "application/x-rpm",
                        "application/x-iso9660-image", "application/java-archive"}) ||
           anyInherits(extension,
                       {"font/ttf", "font/otf", "font/woff", "font/woff2", "font/collection",
                        "application/x-font-ttf", "application/x-font-otf", "application/vnd.ms-opentype",
                        "application/x-font-type1", "application/x-font-bdf", "application/x-font-pcf"}) ||
           anyHasPrefix(extension, QLatin1String("model/"));
}

bool FilePreviewContent::isImage(const QString& name) {
    return anyHasPrefix(lowerExtension(name), QLatin1String("image/"));
}

std::optional<QString> FilePreviewContent::firstLine(const QString& text) {
    const qsizetype feed = text.indexOf(u'\n');
    return Graphemes::cut(feed < 0 ? text : text.left(feed), 200);
}

FilePreviewContent FilePreviewContent::classify(const QString& name, const QByteArray& data) {
    FilePreviewContent content;
    content.text = FileText::decode(data);
    if (content.text) {
        content.language = CodeLanguage::detect(name, firstLine(*content.text));
    }
    const QString extension = lowerExtension(name);
    const bool hasText = content.text.has_value();
    if (isPicture(extension)) {
        if (hasText) {
            content.modes = {Mode::quickLook, Mode::code};
        } else {
            content.modes = {Mode::quickLook};
        }
    } else if (hasText) {
        static const QStringList previewable{"html", "htm", "xhtml", "rtf"};
        if (previewable.contains(extension)) {
            content.modes = {Mode::code, Mode::quickLook};
        } else {
            content.modes = {Mode::code};
        }
    } else if (isMedia(extension)) {
        content.modes = {Mode::quickLook};
    } else if (isDocument(extension)) {
        content.modes = {Mode::quickLook, Mode::hex};
    } else {
        content.modes = {Mode::hex, Mode::quickLook};
    }
    if (!hasText) {
        content.language.reset();
    }
    return content;
}

QString FilePreviewContent::hexDump(const QByteArray& data, qsizetype limit) {
    static constexpr char digits[] = "0123456789abcdef";
    const qsizetype count = std::clamp<qsizetype>(data.size(), 0, std::max<qsizetype>(0, limit));
    QStringList lines;
    lines.reserve(count / 16 + 2);
    for (qsizetype offset = 0; offset < count; offset += 16) {
        const qsizetype run = std::min<qsizetype>(16, count - offset);
        QString line = QStringLiteral("%1  ").arg(offset, 8, 16, QLatin1Char('0'));
        QString hex;
        QString ascii;
        for (qsizetype i = 0; i < run; ++i) {
            const auto byte = static_cast<unsigned char>(data[offset + i]);
            if (i > 0) {
                hex += i == 8 ? QStringLiteral("  ") : QStringLiteral(" ");
            }
            hex += QLatin1Char(digits[byte >> 4]);
            hex += QLatin1Char(digits[byte & 15]);
            ascii += (byte >= 0x20 && byte <= 0x7E) ? QLatin1Char(char(byte)) : QLatin1Char('.');
        }
        line += hex.leftJustified(49, u' ');
        line += QStringLiteral("  ");
        line += ascii;
        lines.append(line);
    }
    if (data.size() > limit) {
        const QString size = ByteCount::file(data.size());
        lines.append(QStringLiteral("… 仅显示前 %1 KB，共 %2").arg(limit / 1024).arg(size));
    }
    return lines.join(u'\n');
}

} // namespace vl
