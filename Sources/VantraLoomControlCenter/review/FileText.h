#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vl {

// Bytes become text only when they really are text: a byte-order mark, strict UTF-8, or one of the
// legacy encodings common in workspaces (GB18030, Big5-HKSCS, Shift_JIS, windows-1252) that converts
// without loss, and in the last two cases only when the text looks like text.
class FileText {
public:
    static std::optional<QString> decode(const QByteArray& bytes);
    // Fewer than 2 % of the first 65,536 characters are control characters (other than tab, line
    // and form feed, carriage return and escape) or replacement characters.
    static bool plausible(const QString& text);

    // The bytes in the legacy encoding that converts them without loss and reads most like text of
    // its language; on a tie the earlier of GB18030, Big5-HKSCS, Shift_JIS and windows-1252.
    static std::optional<QString> detectLegacy(const QByteArray& bytes);

    FileText() = delete;
};

} // namespace vl
