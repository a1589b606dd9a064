#pragma once

#include "Shared/records/ReviewLineInfo.h"

namespace vl::test {

inline ReviewLineInfo diffLine(const QString& kind, std::optional<qint64> oldLine,
                               std::optional<qint64> newLine, const QString& text) {
    ReviewLineInfo line;
    line.kind = kind;
    line.oldLine = oldLine;
    line.newLine = newLine;
    line.text = text;
    return line;
}

} // namespace vl::test
