#include "Support/Printers.h"
#include "platform/CodeFindBar.h"
#include "platform/CodeGutterView.h"
#include "platform/CodeSurface.h"
#include "platform/CodeTextView.h"

#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <gtest/gtest.h>

#include <cmath>

using vl::CodeDocument;
using vl::CodeRun;
using vl::CodeTextView;

namespace {

QString numberedLines(int count) {
    QStringList lines;
    for (int i = 0; i < count; ++i) {
        lines << QStringLiteral("line %1").arg(i + 1);
    }
    return lines.join(u'\n');
}

CodeDocument plain(const QString& text) {
    CodeDocument document;
    document.text = text;
    return document;
}

struct ShownView {
    CodeTextView view;
    ShownView() {
        view.resize(600, 400);
        view.QWidget::show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
};

int sized(const QString& sample) {
    return int(std::ceil(QFontMetricsF(CodeDocument::gutterFont()).horizontalAdvance(sample) + 18));
}

} // namespace

TEST(CodeTextView, GutterWidthFollowsLineCountAndLabels) {
    CodeTextView view;
    view.show(plain(numberedLines(5)));
    EXPECT_EQ(view.gutterWidth(), sized("10"));
    view.show(plain(numberedLines(1234)));
    EXPECT_EQ(view.gutterWidth(), sized("1234"));
    EXPECT_EQ(view.gutter()->labelFor(0), "1");

    CodeDocument labelled = plain("a\nb\nc");
    labelled.labels = QStringList{"12", "", "1234 5"};
    view.show(labelled);
    EXPECT_EQ(view.gutterWidth(), sized("1234 5"));
    EXPECT_EQ(view.gutter()->labelFor(1), "");
    EXPECT_EQ(view.gutter()->labelFor(7), "");

    labelled.labels = QStringList{};
    view.show(labelled);
    EXPECT_EQ(view.gutterWidth(), 0);
    EXPECT_FALSE(view.gutter()->isVisibleTo(&view));
}

TEST(CodeTextView, ParagraphRanges) {
    CodeTextView view;
    view.show(plain("ab\n\ncde"));
    EXPECT_EQ(view.lineStarts(), (std::vector<qsizetype>{0, 3, 4}));
    EXPECT_EQ(view.paragraphRange(0), (std::pair<qsizetype, qsizetype>{0, 2}));
    EXPECT_EQ(view.paragraphRange(1), (std::pair<qsizetype, qsizetype>{3, 0}));
    EXPECT_EQ(view.paragraphRange(2), (std::pair<qsizetype, qsizetype>{4, 3}));
}

TEST(CodeTextView, RevealMarksALineAndCentresIt) {
    ShownView shown;
    CodeTextView& view = shown.view;
    view.show(plain(numberedLines(500)));
    view.reveal(-1);
    view.reveal(500);
    EXPECT_TRUE(view.backgrounds().empty());
    EXPECT_EQ(view.textView()->verticalScrollBar()->value(), 0);

    view.reveal(250);
    ASSERT_EQ(view.backgrounds().size(), 500u);
    EXPECT_EQ(view.backgrounds()[250], CodeTextView::revealColor());
    EXPECT_EQ(view.textView()->textCursor().position(), view.lineStarts()[250]);
    // The line sits in the middle of the viewport.
    const QTextBlock block = view.textView()->document()->findBlockByNumber(250);
    const QRectF rect = view.textView()->blockGeometry(block);
    const qreal middle = view.textView()->viewport()->height() / 2.0;
    EXPECT_NEAR(rect.center().y(), middle, rect.height() * 1.5);

    // Scrolling keeps the mark; a new document drops it.
    view.textView()->verticalScrollBar()->setValue(0);
    EXPECT_EQ(view.backgrounds()[250], CodeTextView::revealColor());
    CodeDocument focused = plain(numberedLines(300));
    focused.focusLine = 119;
    view.show(focused);
    EXPECT_EQ(view.backgrounds().size(), 300u);
    EXPECT_EQ(view.backgrounds()[119], CodeTextView::revealColor());
    EXPECT_FALSE(view.backgrounds()[250]);
}

TEST(CodeTextView, CtrlFOpensTheFindBar) {
    ShownView shown;
    CodeTextView& view = shown.view;
    view.show(plain("alpha beta\nBETA gamma\nbeta"));
    view.textView()->setFocus();

    QTest::keyClick(view.textView(), Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(view.findBar()->isVisible());
    QTest::keyClick(view.textView(), Qt::Key_F, Qt::AltModifier | Qt::ControlModifier);
    EXPECT_FALSE(view.findBar()->isVisible());
    QTest::keyClick(view.textView(), Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(view.findBar()->isVisible());

    QTest::keyClicks(view.findBar()->field(), "beta");
    EXPECT_EQ(view.textView()->matches().size(), 3u);
    EXPECT_EQ(view.textView()->textCursor().selectedText(), "beta");
    EXPECT_EQ(view.findBar()->countLabel()->text(), "1 / 3");
    view.findBar()->findNext();
    EXPECT_EQ(view.textView()->textCursor().selectionStart(), 11);
    view.findBar()->findPrevious();
    view.findBar()->findPrevious();
    EXPECT_EQ(view.findBar()->countLabel()->text(), "3 / 3");

    QTest::keyClick(view.findBar()->field(), Qt::Key_Escape);
    EXPECT_FALSE(view.findBar()->isVisible());
    EXPECT_TRUE(view.textView()->matches().empty());
    view.showFind();
    EXPECT_TRUE(view.findBar()->isVisible());
}

TEST(CodeTextView, ClicksOnLinksOnly) {
    ShownView shown;
    CodeTextView& view = shown.view;
    CodeDocument document = plain("plain text here\nsee link here");
    CodeRun link;
    link.start = 20;
    link.length = 4;
    link.link = QUrl("vl-review://file?path=a");
    document.runs.push_back(link);
    view.show(document);
    std::vector<QUrl> opened;
    view.onLink = [&](const QUrl& url) { opened.push_back(url); };

    const auto pointAt = [&](int offset) {
        QTextCursor cursor(view.textView()->document());
        cursor.setPosition(offset);
        const QRect rect = view.textView()->cursorRect(cursor);
        return QPoint(rect.left() + 3, rect.center().y());
    };
    QWidget* viewport = view.textView()->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, pointAt(2));
    EXPECT_TRUE(opened.empty());
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(viewport->width() - 5, viewport->height() - 5));
    EXPECT_TRUE(opened.empty());
    QTest::mouseClick(viewport, Qt::LeftButton, {}, pointAt(21));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl("vl-review://file?path=a"));
    // Right of the last character of a line is not on the text.
    const QPoint end = pointAt(15);
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(end.x() + 200, end.y()));
    EXPECT_EQ(opened.size(), 1u);
}

TEST(CodeTextView, RunsColourTheBlocksAndFollowThePalette) {
    ShownView shown;
    CodeTextView& view = shown.view;
    CodeDocument document = plain("int x;\nbold");
    document.runs.push_back(CodeRun{0, 3, vl::DynamicColor{Qt::red, Qt::green}, false, {}});
    document.runs.push_back(CodeRun{7, 4, std::nullopt, true, {}});
    view.show(document);
    const auto formatAt = [&](int blockNumber) {
        const QTextBlock block = view.textView()->document()->findBlockByNumber(blockNumber);
        const auto formats = block.layout()->formats();
        return formats.isEmpty() ? QTextCharFormat() : formats.first().format;
    };
    EXPECT_EQ(formatAt(0).foreground().color(), QColor(Qt::red));
    EXPECT_EQ(formatAt(1).fontWeight(), QFont::Bold);

    QPalette dark = view.palette();
    dark.setColor(QPalette::Window, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::Text, Qt::white);
    view.setPalette(dark);
    EXPECT_EQ(formatAt(0).foreground().color(), QColor(Qt::green));
}
