#pragma once

#include "platform/DynamicColor.h"
#include "review/CodeLanguage.h"

#include <QString>

#include <vector>

namespace vl {

enum class CodeTokenKind {
    comment,
    string,
    number,
    keyword,
    type,
    function,
    attribute,
    tag,
    meta,
    heading,
    addition,
    deletion,
};

// A coloured span of a text, in UTF-16 units; never empty.
struct CodeToken {
    qsizetype location = 0;
    qsizetype length = 0;
    CodeTokenKind kind = CodeTokenKind::comment;

    qsizetype end() const { return location + length; }
    friend bool operator==(const CodeToken&, const CodeToken&) = default;
};

// Single-pass syntax colouring: no tree, no backtracking beyond a line, no failure. Text it does
// not understand simply gets no token.
class CodeHighlighter {
public:
    // The tokens of `text` in emission order. No size limit: callers cap what they pass.
    static std::vector<CodeToken> tokens(QStringView text, CodeLanguage language);
    static std::vector<CodeToken> tokens(const QString& text, CodeLanguage language) {
        return tokens(QStringView(text), language);
    }

    // The colour of a kind for the light and the dark appearance.
    static DynamicColor color(CodeTokenKind kind);
    static DynamicColor palette(unsigned light, unsigned dark) { return DynamicColor::rgb(light, dark); }

    CodeHighlighter() = delete;
};

} // namespace vl
