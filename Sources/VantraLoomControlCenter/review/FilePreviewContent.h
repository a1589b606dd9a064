#pragma once

#include "review/CodeLanguage.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace vl {

// How a downloaded file can be shown, best first, with its text and language when it is text.
struct FilePreviewContent {
    enum class Mode { code, quickLook, hex };

    std::vector<Mode> modes;
    std::optional<QString> text;
    std::optional<CodeLanguage> language;

    friend bool operator==(const FilePreviewContent&, const FilePreviewContent&) = default;

    static FilePreviewContent classify(const QString& name, const QByteArray& data);

    // Whether the name's extension denotes an image (PDF does not count).
    static bool isImage(const QString& name);
    // Offset, hex and ASCII columns of the first `limit` bytes, with a note when there were more.
    static QString hexDump(const QByteArray& data, qsizetype limit);

    // Predicates over a lower-cased extension.
    static bool isPicture(const QString& extension);
    static bool isMedia(const QString& extension);
    static bool isDocument(const QString& extension);
    // The text before the first line feed, at most 200 characters.
    static std::optional<QString> firstLine(const QString& text);
};

} // namespace vl
