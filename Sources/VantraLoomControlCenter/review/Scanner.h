#pragma once

#include "review/CodeHighlighter.h"
#include "review/CodeLanguage.h"
#include "review/Syntax.h"

#include <optional>
#include <string_view>
#include <vector>

namespace vl {

// The state of one highlighting pass over a text's UTF-16 units. Each operation scans the range
// [start, limit) and appends tokens. A nested scanner for an embedded language (a script or style
// element, a Markdown code fence) shares the text and the token list.
class Scanner {
public:
    Scanner(const char16_t* text, qsizetype size, CodeLanguage language, std::vector<CodeToken>& tokens);

    // Runs the scanner of the language's mode.
    void run(qsizetype start, qsizetype limit);

    void code(qsizetype start, qsizetype limit);
    void markup(qsizetype start, qsizetype limit);
    void json(qsizetype start, qsizetype limit);
    void css(qsizetype start, qsizetype limit);
    void markdown(qsizetype start, qsizetype limit);
    void inlineMarkdown(qsizetype start, qsizetype limit);
    void diff(qsizetype start, qsizetype limit);

    // The language of a Markdown fence from its lower-cased, trimmed info text.
    static std::optional<CodeLanguage> fenceLanguage(QStringView info);

    void emitToken(qsizetype from, qsizetype to, CodeTokenKind kind);
    bool matches(std::u16string_view pattern, qsizetype at, qsizetype limit) const;
    std::optional<qsizetype> find(std::u16string_view pattern, qsizetype from, qsizetype limit) const;
    std::u16string_view word(qsizetype from, qsizetype to) const {
        return {text_ + from, std::size_t(to - from)};
    }
    std::optional<qsizetype> nextNonSpace(qsizetype from, qsizetype limit) const;
    qsizetype stringEnd(const StringRule& rule, qsizetype from, qsizetype limit) const;
    qsizetype number(qsizetype from, qsizetype limit) const;
    std::optional<qsizetype> yamlKey(qsizetype from, qsizetype limit) const;
    std::optional<qsizetype> iniKey(qsizetype from, qsizetype limit) const;

private:
    void nested(CodeLanguage language, qsizetype start, qsizetype limit);
    // Block and line comments of the rules at `i`; the end of the comment, if one starts there.
    std::optional<qsizetype> blockComment(qsizetype i, qsizetype limit);
    qsizetype lineEnd(qsizetype from, qsizetype limit) const;
    // The first "</" followed by the lower-case ASCII name in any letter case.
    std::optional<qsizetype> endTag(std::u16string_view name, qsizetype from, qsizetype limit) const;
    CodeTokenKind classify(qsizetype from, qsizetype to, qsizetype limit, bool& found);

    const char16_t* text_;
    qsizetype size_;
    CodeLanguage language_;
    const Syntax& syntax_;
    std::vector<CodeToken>& tokens_;
    std::u16string lowered_;
};

} // namespace vl
