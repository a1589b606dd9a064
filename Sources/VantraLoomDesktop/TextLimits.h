#pragma once

#include <QString>

namespace vld {

// The first `count` user-perceived characters (grapheme clusters) of `text`.
QString firstCharacters(const QString& text, int count);

} // namespace vld
