#pragma once

#include "platform/DynamicColor.h"

#include <QFont>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <vector>

namespace vl {

// A span of a code document's text with its attributes. A colour resolves for the appearance it is
// drawn in; a link is reported when the span is clicked. Where runs overlap, the later one wins.
struct CodeRun {
    qsizetype start = 0;
    qsizetype length = 0;
    std::optional<DynamicColor> color; // absent: the label colour
    bool bold = false;
    QUrl link;

    qsizetype end() const { return start + length; }
    friend bool operator==(const CodeRun&, const CodeRun&) = default;
};

// What the code view shows: text with attribute runs (offsets in UTF-16 units), optional gutter
// labels per line, optional line backgrounds and a line to reveal.
struct CodeDocument {
    QString text;
    std::vector<CodeRun> runs;
    // One label per line drawn in the gutter in place of line numbers; an empty list hides the gutter.
    std::optional<QStringList> labels;
    // One entry per line from the first; may be shorter than the text.
    std::vector<std::optional<DynamicColor>> backgrounds;
    std::optional<qsizetype> focusLine;

    // The one code font: the system's fixed-pitch font at 13 pixels, with Han characters from one
    // Simplified Chinese family.
    static const QFont& font();
    static QFont boldFont();
    // The gutter's font: the same family at 11 pixels.
    static const QFont& gutterFont();
};

} // namespace vl
