#pragma once

#include <QString>
#include <QStringView>

namespace vl {

// Text lengths as the user sees them: extended grapheme clusters, so an emoji sequence joined by
// zero-width joiners, a flag, or a letter with combining marks is one character.
class Graphemes {
public:
    static qsizetype length(QStringView text);

    // Whether `text` has more than `limit` characters; counting stops just past the limit.
    static bool exceeds(QStringView text, qsizetype limit);

    // The first `limit` characters of `text`, all of it when it has no more.
    static QString cut(const QString& text, qsizetype limit);

    // The start of the character that contains the code unit at `position` (the text's length
    // for a position at or past its end). Looks only at the units around the position.
    static qsizetype clusterStart(QStringView text, qsizetype position);
};

} // namespace vl
