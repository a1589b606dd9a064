#include "review/CodeHighlighter.h"
#include "review/Syntax.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <gtest/gtest.h>

using vl::CodeHighlighter;
using vl::CodeLanguage;

namespace {

// Inputs that reach the scanners' searches ahead: long lines of openers without closers, and
// units the scanners never expect.
std::vector<std::pair<std::string, QString>> hostileInputs() {
    std::vector<std::pair<std::string, QString>> inputs;
    const auto repeated = [&](const char* opener, qsizetype size) {
        QString text;
        while (text.size() < size) {
            text += QLatin1String(opener);
        }
        inputs.emplace_back(std::string("line of ") + opener, text);
    };
    // Long enough that a search ahead from every position would take minutes.
    for (const char* opener : {"[", "`", "<", "\"", "/*", "[]("}) {
        repeated(opener, 100 * 1024);
    }
    for (const char* opener : {"**", "&", "#", "$", "@", "\\", "'", "<script>"}) {
        repeated(opener, 20 * 1024);
    }
    // Elements closed in every letter case, or not at all. Every language meets them; the markup
    // languages, whose end-tag search they aim at, at a size where searching the rest of the text
    // for each element would take minutes.
    for (const char* element : {"<script></SCRIPT>", "<style></STYLE>", "<script></Script>",
                                "<SCRIPT></script>", "<script lang=\"ts\"></scrip", "<style>a{}</style>"}) {
        repeated(element, 20 * 1024);
        repeated(element, 1024 * 1024);
        inputs.back().first += " (markup)";
    }
    // Many short lines of openers: a search ahead per line must stop at its line.
    for (const char* line : {"[\n", "```\n", "~~~\n```\n", "- a: b\n", "<a\n", "\"\n", "/*\n", "**\n", "a\n",
                             "key = [\n", "<!--\n", "$(\n"}) {
        repeated(line, 100 * 1024);
    }
    QString surrogates;
    for (int i = 0; i < 4096; ++i) {
        surrogates += QChar(i % 2 ? 0xDC00 : 0xD800);
        surrogates += QChar(u'a');
        surrogates += QChar(0xDFFF);
    }
    inputs.emplace_back("lone surrogates", surrogates);
    inputs.emplace_back("NULs", QString(8192, QChar(0)));

    // Random text over the characters the scanners care about.
    const QString alphabet = QStringLiteral("abcXYZ019_ \t\r\n\"'`#$@&<>/\\*-+.:;=[](){}|~%!?\u00e9\u4e2d");
    QRandomGenerator random(7);
    for (int n = 0; n < 3; ++n) {
        QString text;
        for (int i = 0; i < 20000; ++i) {
            text += alphabet[random.bounded(alphabet.size())];
        }
        inputs.emplace_back("random " + std::to_string(n), text);
    }
    return inputs;
}

} // namespace

TEST(HighlighterFuzz, EveryLanguageStaysInsideTheTextAndLinear) {
    const auto inputs = hostileInputs();
    for (CodeLanguage language : CodeLanguage::allCases()) {
        for (const auto& [name, text] : inputs) {
            if (name.ends_with("(markup)") && vl::Syntax::rules(language).mode != vl::Syntax::Mode::markup) {
                continue;
            }
            QElapsedTimer timer;
            timer.start();
            const auto tokens = CodeHighlighter::tokens(text, language);
            // A quadratic search over 100 KB takes minutes; linear work takes milliseconds, even
            // with sanitizers on a busy machine.
            EXPECT_LT(timer.elapsed(), 5000) << language.rawValue().toStdString() << " " << name;
            for (const auto& token : tokens) {
                ASSERT_GT(token.length, 0) << language.rawValue().toStdString() << " " << name;
                ASSERT_GE(token.location, 0);
                ASSERT_LE(token.end(), text.size()) << language.rawValue().toStdString() << " " << name;
            }
        }
    }
}
