#include "review/CodeSource.h"

#include "platform/Graphemes.h"
#include "review/CodeHighlighter.h"

#include <array>

namespace vl {

CodeSource::Result CodeSource::document(QString text, std::optional<CodeLanguage> language,
                                        std::optional<qsizetype> focusLine) {
    Result result;
    // Most texts have no CR at all; looking for one is much quicker than replacing nothing.
    if (text.contains(u'\r')) {
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    }
    if (text.size() > textLimit) {
        text.truncate(Graphemes::clusterStart(text, textLimit));
        result.truncated = true;
    }
    if (text.endsWith(u'\n')) {
        text.chop(1);
    }
    CodeDocument& document = result.document;
    document.focusLine = focusLine;
    if (language && text.size() <= highlightLimit) {
        std::array<DynamicColor, 12> colors;
        for (int kind = 0; kind < 12; ++kind) {
            colors[std::size_t(kind)] = CodeHighlighter::color(CodeTokenKind(kind));
        }
        const std::vector<CodeToken> tokens = CodeHighlighter::tokens(text, *language);
        document.runs.reserve(tokens.size());
        for (const CodeToken& token : tokens) {
            if (token.end() > text.size()) {
                continue;
            }
            CodeRun run;
            run.start = token.location;
            run.length = token.length;
            run.color = colors[std::size_t(token.kind)];
            run.bold = token.kind == CodeTokenKind::heading;
            document.runs.push_back(std::move(run));
        }
    }
    document.text = std::move(text);
    return result;
}

} // namespace vl
