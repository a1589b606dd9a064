#pragma once

#include "platform/CodeDocument.h"
#include "review/CodeLanguage.h"

#include <optional>

namespace vl {

// Turns a source text into a highlighted code document, within the limits the main thread can
// lay out and colour.
class CodeSource {
public:
    // Texts are cut at this many UTF-16 units (on a character boundary) ...
    static constexpr qsizetype textLimit = 4'000'000;
    // ... and coloured only up to this many.
    static constexpr qsizetype highlightLimit = 1'000'000;

    struct Result {
        CodeDocument document;
        bool truncated = false;
    };

    // CR LF becomes LF; one final line feed is dropped; tokens become coloured runs (headings bold).
    static Result document(QString text, std::optional<CodeLanguage> language,
                           std::optional<qsizetype> focusLine = std::nullopt);

    CodeSource() = delete;
};

} // namespace vl
