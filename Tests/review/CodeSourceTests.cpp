#include "Support/Printers.h"
#include "platform/CodeTextView.h"
#include "review/CodeHighlighter.h"
#include "review/CodeSource.h"

#include <gtest/gtest.h>

using vl::CodeLanguage;
using vl::CodeSource;
using vl::CodeTextView;

TEST(CodeSource, LineFeedsAndLineStarts) {
    const auto crlf = CodeSource::document(QStringLiteral("a\r\nb\r\n"), std::nullopt);
    EXPECT_EQ(crlf.document.text, "a\nb");
    EXPECT_EQ(CodeTextView::lineStarts(crlf.document.text), (std::vector<qsizetype>{0, 2}));
    EXPECT_FALSE(crlf.truncated);

    const auto twoFeeds = CodeSource::document(QStringLiteral("a\n\n"), std::nullopt);
    EXPECT_EQ(twoFeeds.document.text, "a\n");
    EXPECT_EQ(CodeTextView::lineStarts(twoFeeds.document.text), (std::vector<qsizetype>{0, 2}));

    EXPECT_EQ(CodeSource::document(QStringLiteral("a\rb"), std::nullopt).document.text, "a\rb");
    EXPECT_EQ(CodeTextView::lineStarts(QString()), (std::vector<qsizetype>{0}));
}

TEST(CodeSource, DocumentCarriesFocusAndNoLabels) {
    const auto result = CodeSource::document(QStringLiteral("int x;"), CodeLanguage::c, 3);
    EXPECT_EQ(result.document.focusLine, 3);
    EXPECT_FALSE(result.document.labels);
    EXPECT_TRUE(result.document.backgrounds.empty());
    ASSERT_EQ(result.document.runs.size(), 1u);
    EXPECT_EQ(result.document.runs[0].start, 0);
    EXPECT_EQ(result.document.runs[0].length, 3);
    EXPECT_EQ(result.document.runs[0].color, vl::CodeHighlighter::color(vl::CodeTokenKind::keyword));
}

TEST(CodeSource, HeadingsAreBold) {
    const auto result = CodeSource::document(QStringLiteral("# Title\ntext"), CodeLanguage::markdown);
    ASSERT_EQ(result.document.runs.size(), 1u);
    EXPECT_TRUE(result.document.runs[0].bold);
    EXPECT_EQ(result.document.runs[0].length, 7);
}

TEST(CodeSource, CutsLongTextsOnACharacterBoundary) {
    QString exact(CodeSource::textLimit, u'a');
    const auto whole = CodeSource::document(exact, std::nullopt);
    EXPECT_FALSE(whole.truncated);
    EXPECT_EQ(whole.document.text.size(), CodeSource::textLimit);

    // A surrogate pair over units 3,999,999 and 4,000,000 is not split.
    QString over(CodeSource::textLimit + 1, u'a');
    over[CodeSource::textLimit - 1] = QChar(0xD83D);
    over[CodeSource::textLimit] = QChar(0xDE00);
    const auto cut = CodeSource::document(over, std::nullopt);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.document.text.size(), CodeSource::textLimit - 1);
}

TEST(CodeSource, ColoursOnlyUpToTheHighlightLimit) {
    QString text(CodeSource::highlightLimit, u' ');
    text.replace(0, 3, QStringLiteral("int"));
    EXPECT_FALSE(CodeSource::document(text, CodeLanguage::c).document.runs.empty());
    text.append(u' ');
    EXPECT_TRUE(CodeSource::document(text, CodeLanguage::c).document.runs.empty());
    EXPECT_TRUE(CodeSource::document(QStringLiteral("int"), std::nullopt).document.runs.empty());
}
