#include "review/CodeHighlighter.h"

#include "platform/Theme.h"
#include "review/Scanner.h"

namespace vl {

std::vector<CodeToken> CodeHighlighter::tokens(QStringView text, CodeLanguage language) {
    std::vector<CodeToken> tokens;
    // Dense code has about one token per eight units; growing the list from empty costs more than
    // the scan itself on large texts.
    tokens.reserve(std::size_t(text.size() / 8));
    Scanner scanner(reinterpret_cast<const char16_t*>(text.utf16()), text.size(), language, tokens);
    scanner.run(0, text.size());
    return tokens;
}

DynamicColor CodeHighlighter::color(CodeTokenKind kind) {
    switch (kind) {
    case CodeTokenKind::comment:
        return palette(0x6C7986, 0x7F8C98);
    case CodeTokenKind::string:
        return palette(0xC41A16, 0xFC6A5D);
    case CodeTokenKind::number:
        return palette(0x1C00CF, 0xD9C97C);
    case CodeTokenKind::keyword:
    case CodeTokenKind::heading:
        return palette(0x9B2393, 0xFC5FA3);
    case CodeTokenKind::type:
        return palette(0x0B4F79, 0x5DD8FF);
    case CodeTokenKind::function:
        return palette(0x326D74, 0x67B7A4);
    case CodeTokenKind::attribute:
        return palette(0x815F03, 0xFD8F3F);
    case CodeTokenKind::tag:
        return palette(0x0F68A0, 0x41A1C0);
    case CodeTokenKind::meta:
        return palette(0x643820, 0xFD8F3F);
    case CodeTokenKind::addition:
        return Theme::dynamic(Theme::Tone::green);
    case CodeTokenKind::deletion:
        return Theme::dynamic(Theme::Tone::red);
    }
    return palette(0x000000, 0xFFFFFF);
}

} // namespace vl
