#include "Support/ChildTestProcess.h"
#include "Support/CodeViewPixels.h"
#include "Support/Printers.h"
#include "Support/Snapshot.h"
#include "Support/TestImages.h"
#include "platform/ApplicationFont.h"
#include "platform/CodeFindBar.h"
#include "platform/CodeGutterView.h"
#include "platform/CodeSurface.h"
#include "platform/CodeTextView.h"
#include "platform/terminal/TerminalView.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGlyphRun>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QRawFont>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>

using vl::ApplicationFont;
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

// An item of the accessible text as "start,end:text".
std::string item(QAccessibleTextInterface* reader, int which, int offset,
                 QAccessible::TextBoundaryType type) {
    int start = 0;
    int end = 0;
    const QString text = which < 0   ? reader->textBeforeOffset(offset, type, &start, &end)
                         : which > 0 ? reader->textAfterOffset(offset, type, &start, &end)
                                     : reader->textAtOffset(offset, type, &start, &end);
    return QStringLiteral("%1,%2:%3").arg(start).arg(end).arg(text).toStdString();
}

// The caret positions and selections the code surface announced while a test ran.
std::vector<int> caretEvents;
std::vector<std::pair<int, int>> selectionEvents;

void recordEvent(QAccessibleEvent* event) {
    if (event->type() == QAccessible::TextCaretMoved) {
        caretEvents.push_back(static_cast<QAccessibleTextCursorEvent*>(event)->cursorPosition());
    } else if (event->type() == QAccessible::TextSelectionChanged) {
        const auto* selection = static_cast<QAccessibleTextSelectionEvent*>(event);
        selectionEvents.emplace_back(selection->selectionStart(), selection->selectionEnd());
    }
}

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

    // Only line feeds end lines: a carriage return stays inside its line, before a line feed too.
    view.show(plain("a\r\nb\rc\r"));
    EXPECT_EQ(view.lineStarts(), (std::vector<qsizetype>{0, 3}));
    EXPECT_EQ(view.paragraphRange(0), (std::pair<qsizetype, qsizetype>{0, 2}));
    EXPECT_EQ(view.paragraphRange(1), (std::pair<qsizetype, qsizetype>{3, 4}));
    view.show(plain("a\n\n"));
    EXPECT_EQ(view.lineStarts(), (std::vector<qsizetype>{0, 2, 3}));

    // Lines of every length, many and long ones among them, are found where they start.
    QString mixed;
    for (int i = 0; i < 400; ++i) {
        mixed += QString(i % 50 == 7 ? 9000 : i % 5, u'x') + (i % 3 ? "\n" : "\r\n");
    }
    view.show(plain(mixed));
    const std::vector<qsizetype> starts = CodeTextView::lineStarts(mixed);
    vl::CodeSurface* surface = view.textView();
    ASSERT_EQ(surface->lineCount(), qsizetype(starts.size()));
    for (qsizetype line = 0; line < qsizetype(starts.size()); ++line) {
        ASSERT_EQ(surface->lineStart(line), starts[std::size_t(line)]) << line;
        ASSERT_EQ(surface->lineOf(starts[std::size_t(line)]), line) << line;
        if (line > 0) {
            ASSERT_EQ(surface->lineOf(starts[std::size_t(line)] - 1), line - 1) << line;
        }
    }
}

TEST(CodeTextView, RevealMarksALineAndCentresIt) {
    ShownView shown;
    CodeTextView& view = shown.view;
    view.show(plain(numberedLines(500)));
    view.reveal(-1);
    view.reveal(500);
    for (const qsizetype line : {0, 250, 499}) {
        EXPECT_FALSE(view.backgroundAt(line)) << line;
    }
    EXPECT_EQ(view.textView()->verticalScrollBar()->value(), 0);

    view.reveal(250);
    EXPECT_EQ(view.backgroundAt(250), CodeTextView::revealColor());
    EXPECT_FALSE(view.backgroundAt(249));
    EXPECT_EQ(view.textView()->cursorPosition(), view.lineStarts()[250]);
    // The line sits in the middle of the viewport, in the mark's colour.
    vl::CodeSurface* surface = view.textView();
    const qreal middle = surface->viewport()->height() / 2.0;
    EXPECT_NEAR(surface->lineTop(250) + surface->lineHeight() / 2.0, middle, surface->lineHeight() * 1.5);
    const QColor base = surface->palette().color(QPalette::Base);
    const QColor marked = vltest::blended(CodeTextView::revealColor().light, base);
    QImage image = vltest::rendering(view);
    EXPECT_TRUE(vltest::near(vltest::rowColor(view, image, 250), marked));
    EXPECT_TRUE(vltest::near(vltest::rowColor(view, image, 251), base));

    // Scrolling keeps the mark; a new document drops it.
    surface->verticalScrollBar()->setValue(surface->verticalScrollBar()->value() + 3 * surface->lineHeight());
    image = vltest::rendering(view);
    EXPECT_TRUE(vltest::near(vltest::rowColor(view, image, 250), marked));
    CodeDocument focused = plain(numberedLines(300));
    focused.focusLine = 119;
    view.show(focused);
    EXPECT_EQ(view.backgroundAt(119), CodeTextView::revealColor());
    EXPECT_FALSE(view.backgroundAt(250));

    // A view that is not on screen yet centres its focus line once it is shown at its size.
    CodeTextView later;
    focused.focusLine = 200;
    later.show(focused);
    later.resize(600, 400);
    later.QWidget::show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&later));
    vl::CodeSurface* laterSurface = later.textView();
    EXPECT_TRUE(QTest::qWaitFor([&] {
        const qreal centre = laterSurface->lineTop(200) + laterSurface->lineHeight() / 2.0;
        return std::abs(centre - laterSurface->viewport()->height() / 2.0) < laterSurface->lineHeight() * 1.5;
    }));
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
    EXPECT_EQ(view.textView()->selectedText(), "beta");
    EXPECT_EQ(view.findBar()->countLabel()->text(), "1 / 3");
    view.findBar()->findNext();
    EXPECT_EQ(view.textView()->selectionStart(), 11);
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
        const QRectF rect = view.textView()->offsetRect(offset);
        return QPoint(int(rect.left()) + 3, int(rect.center().y()));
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

using vltest::inkCount;
using vltest::inkNear;
using vltest::textArea;

TEST(CodeTextView, RunsColourTheTextAndFollowThePalette) {
    ShownView shown;
    CodeTextView& view = shown.view;
    CodeDocument document = plain("int x;\nbold\nbold");
    document.runs.push_back(CodeRun{0, 3, vl::DynamicColor{Qt::red, Qt::green}, false, {}});
    document.runs.push_back(CodeRun{7, 4, std::nullopt, true, {}});
    view.show(document);
    QImage image = vltest::rendering(view);
    EXPECT_TRUE(inkNear(image, textArea(view, 0, 3), Qt::red));
    EXPECT_FALSE(inkNear(image, textArea(view, 4, 6), Qt::red));
    const QColor base = view.textView()->palette().color(QPalette::Base);
    EXPECT_GT(inkCount(image, textArea(view, 7, 11), base), inkCount(image, textArea(view, 12, 16), base));

    view.setPalette(vl::test::darkPalette());
    image = vltest::rendering(view);
    EXPECT_TRUE(inkNear(image, textArea(view, 0, 3), Qt::green));
    EXPECT_FALSE(inkNear(image, textArea(view, 0, 3), Qt::red));
}

// A carriage return, another control unit or a Unicode line separator is drawn in its place as
// a box with its name: it never starts a row, so every label, background, colour, link and reveal
// stays on the line the document gives it.
TEST(CodeTextView, ControlUnitsAreDrawnInTheirPlace) {
    CodeDocument document;
    document.text = QStringLiteral("first line\r\n"
                                   "progress 10%\rprogress 100%\n"
                                   "unchanged\n"
                                   "\rstarts with a return\r\n"
                                   "tab\tvertical\x0b"
                                   "form\x0c"
                                   "sep\u2028par\u2029del\x7f"
                                   "end\n"
                                   "link here\r");
    const QStringList labels{"1 1  ", "2   −", "  2 +", "3 3  ", "4 4  ", "5 5  "};
    document.labels = labels;
    const vl::DynamicColor red{QColor(0xD0, 0x20, 0x20, 0x40), QColor(0xD0, 0x20, 0x20, 0x40)};
    const vl::DynamicColor green{QColor(0x20, 0xA0, 0x20, 0x40), QColor(0x20, 0xA0, 0x20, 0x40)};
    document.backgrounds = {std::nullopt, red, green, std::nullopt, green};
    const QString& text = document.text;
    const qsizetype percent = text.indexOf("100%");
    const qsizetype unchanged = text.indexOf("unchanged");
    const qsizetype starts = text.indexOf("starts");
    const qsizetype end = text.indexOf("end");
    const qsizetype link = text.indexOf("link");
    document.runs.push_back(CodeRun{percent, 4, vl::DynamicColor::fixed(Qt::magenta), false, {}});
    document.runs.push_back(CodeRun{unchanged, 9, vl::DynamicColor::fixed(Qt::blue), false, {}});
    document.runs.push_back(CodeRun{starts, 6, vl::DynamicColor::fixed(Qt::red), true, {}});
    document.runs.push_back(CodeRun{end, 3, vl::DynamicColor::fixed(Qt::blue), false, {}});
    document.runs.push_back(CodeRun{link, 4, std::nullopt, false, QUrl("vl-review://file?path=a")});

    ShownView shown;
    CodeTextView& view = shown.view;
    view.show(document);
    ASSERT_EQ(view.textView()->lineCount(), 6);
    view.textView()->clearFocus();
    QImage image = vltest::rendering(view);

    // Each row has its line's background and its line's label: the gutter of a view whose lines
    // hold no control unit at all draws the same rows.
    ShownView plainLines;
    CodeDocument reference = plain("x\nx\nx\nx\nx\nx");
    reference.labels = labels;
    plainLines.view.show(reference);
    const QImage referenceImage = vltest::rendering(plainLines.view);
    const QColor base = view.textView()->palette().color(QPalette::Base);
    const std::vector<QColor> rows{
        base, vltest::blended(red.light, base),   vltest::blended(green.light, base),
        base, vltest::blended(green.light, base), base};
    for (qsizetype line = 0; line < 6; ++line) {
        EXPECT_TRUE(vltest::near(vltest::rowColor(view, image, line), rows[std::size_t(line)])) << line;
        EXPECT_EQ(vltest::gutterRow(view, image, line),
                  vltest::gutterRow(plainLines.view, referenceImage, line))
            << line;
    }

    // The runs colour their own characters, after the returns on their line and on the lines above.
    EXPECT_TRUE(inkNear(image, textArea(view, percent, percent + 4), Qt::magenta));
    EXPECT_TRUE(inkNear(image, textArea(view, unchanged, unchanged + 9), Qt::blue));
    EXPECT_TRUE(inkNear(image, textArea(view, starts, starts + 6), Qt::red));
    EXPECT_TRUE(inkNear(image, textArea(view, end, end + 3), Qt::blue));
    EXPECT_FALSE(inkNear(image, textArea(view, starts + 7, starts + 11), Qt::red));
    // Each pictured unit takes a box of its own in its line.
    const qreal cell = view.textView()->offsetRect(1).left() - view.textView()->offsetRect(0).left();
    for (const qsizetype at : {qsizetype(10), text.indexOf(u'\r', 12), starts - 1, end - 1, link + 9}) {
        const qreal width =
            view.textView()->offsetRect(at + 1).left() - view.textView()->offsetRect(at).left();
        EXPECT_GE(width, 2 * cell - 0.1) << at;
        EXPECT_GT(inkCount(image, textArea(view, at, at + 1), base), 10) << at;
    }

    std::vector<QUrl> opened;
    view.onLink = [&](const QUrl& url) { opened.push_back(url); };
    const QRectF linkRect = view.textView()->offsetRect(link + 1);
    QTest::mouseClick(view.textView()->viewport(), Qt::LeftButton, {},
                      QPoint(int(linkRect.left()) + 2, int(linkRect.center().y())));
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl("vl-review://file?path=a")});

    // The row after the returns is the one revealed.
    view.reveal(3);
    view.textView()->clearFocus();
    image = vltest::rendering(view);
    EXPECT_TRUE(vltest::near(vltest::rowColor(view, image, 3),
                             vltest::blended(CodeTextView::revealColor().light, base)));
    EXPECT_TRUE(vltest::near(vltest::rowColor(view, image, 4), rows[4]));
    EXPECT_EQ(view.textView()->cursorPosition(), starts - 1);
}

// A line longer than a piece is laid out in pieces that join without a seam, also where a cut
// falls inside a surrogate pair.
TEST(CodeTextView, LongLinesJoinTheirPiecesSeamlessly) {
    ShownView shown;
    CodeTextView& view = shown.view;
    vl::CodeSurface* surface = view.textView();
    for (const QString& period : {QStringLiteral("ab\u4e2dc"), QStringLiteral("\U0001F600x")}) {
        QString line;
        while (line.size() < 6 * vl::CodeSurface::pieceLength) {
            line += period;
        }
        view.show(plain("short\n" + line + "\nshort"));
        const qsizetype start = view.lineStarts()[1];
        const qreal step =
            surface->offsetRect(start + period.size()).left() - surface->offsetRect(start).left();
        ASSERT_GT(step, 0);
        for (qsizetype at = start; at + period.size() <= start + line.size(); at += period.size()) {
            const qreal next = surface->offsetRect(at + period.size()).left();
            ASSERT_NEAR(next - surface->offsetRect(at).left(), step, 0.05) << at - start;
        }
        // Far along the line, a click lands on the character drawn there.
        const qsizetype far = start + 4 * vl::CodeSurface::pieceLength + 1;
        surface->ensureVisible(far);
        const QRectF rect = surface->offsetRect(far);
        EXPECT_GE(rect.left(), 0);
        EXPECT_LT(rect.right(), surface->viewport()->width());
        const auto hit = surface->offsetAt(QPoint(int(rect.left()) + 1, int(rect.center().y())));
        ASSERT_TRUE(hit);
        EXPECT_LE(std::abs(*hit - far), 1);
    }
}

// Showing and scrolling lay out what is on screen, whatever the shape of the text; find, reveal,
// selection and copy still reach all of it.
TEST(CodeTextView, LaysOutOnlyWhatIsShown) {
    ShownView shown;
    CodeTextView& view = shown.view;
    vl::CodeSurface* surface = view.textView();
    const int rows = surface->viewport()->height() / surface->lineHeight() + 2;
    const auto laidOutAfterPaint = [&] {
        surface->viewport()->repaint();
        return surface->laidOutPieces();
    };

    QString lines;
    for (int i = 0; i < 200000; ++i) {
        lines += i == 150000 ? QStringLiteral("needle\r\n") : QStringLiteral("x\n");
    }
    view.show(plain(lines));
    EXPECT_LE(laidOutAfterPaint(), 3 * rows);
    for (int page = 0; page < 5; ++page) {
        QTest::keyClick(surface, Qt::Key_PageDown);
    }
    EXPECT_GT(surface->verticalScrollBar()->value(), 0);
    EXPECT_LE(laidOutAfterPaint(), 3 * rows);

    view.showFind();
    QTest::keyClicks(view.findBar()->field(), "NEEDLE");
    EXPECT_EQ(surface->selectedText(), "needle");
    const qreal top = surface->lineTop(150000);
    EXPECT_GE(top, 0);
    EXPECT_LT(top, surface->viewport()->height());
    EXPECT_LE(laidOutAfterPaint(), 3 * rows);
    view.findBar()->close();

    // The end of the text leaves some room below its last line.
    surface->verticalScrollBar()->setValue(surface->verticalScrollBar()->maximum());
    const qreal lastBottom = surface->lineTop(surface->lineCount() - 1) + surface->lineHeight();
    EXPECT_NEAR(lastBottom, surface->viewport()->height() * (1 - vl::CodeSurface::overscroll), 2);

    const QString line = QString(1000000, u'a') + u'\r' + QString(1000, u'b');
    view.show(plain(line));
    EXPECT_LE(laidOutAfterPaint(), 3);
    QTest::keyClick(surface, Qt::Key_End);
    EXPECT_EQ(surface->cursorPosition(), line.size());
    EXPECT_LE(laidOutAfterPaint(), 3 * 3);
    QTest::keyClick(surface, Qt::Key_Home, Qt::ShiftModifier);
    QTest::keyClick(surface, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), line);
}

// Mouse and keys select the document's own text, carriage returns included, and copy it as it is.
TEST(CodeTextView, SelectionCopiesTheDocumentsText) {
    ShownView shown;
    CodeTextView& view = shown.view;
    vl::CodeSurface* surface = view.textView();
    const QString text = QStringLiteral("one\r\ntwo\rtwo\nthree");
    view.show(plain(text));
    QWidget* viewport = surface->viewport();
    const auto at = [&](qsizetype offset) {
        const QRectF rect = surface->offsetRect(offset);
        return QPoint(int(rect.left()), int(rect.center().y()));
    };
    QTest::mousePress(viewport, Qt::LeftButton, {}, at(1));
    QTest::mouseMove(viewport, at(12));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, at(12));
    EXPECT_EQ(surface->selectedText(), text.mid(1, 11));
    QTest::keyClick(surface, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "ne\r\ntwo\rtwo");

    QTest::mouseClick(viewport, Qt::LeftButton, {}, at(0));
    QTest::keyClick(surface, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(surface, Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(surface->selectedText(), "one\r\ntwo\rtwo");
    QTest::keyClick(surface, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(surface->selectedText(), text);

    QTest::mouseDClick(viewport, Qt::LeftButton, {}, at(15));
    EXPECT_EQ(surface->selectedText(), "three");
}

// A screen reader finds the text of the code surface through QAccessible: whole, by line, word and
// character, with the caret and the selection that keys and the reader itself move.
TEST(CodeTextView, ScreenReadersReadTheTextCaretAndSelection) {
    ShownView shown;
    vl::CodeSurface* surface = shown.view.textView();
    const QString text = QStringLiteral("int main() {\n    return 0;\n}\n\nlast line");
    shown.view.show(plain(text));

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(surface);
    ASSERT_TRUE(accessible);
    QAccessibleTextInterface* reader = accessible->textInterface();
    ASSERT_TRUE(reader);
    EXPECT_EQ(accessible->role(), QAccessible::EditableText);
    EXPECT_TRUE(accessible->state().readOnly);
    EXPECT_TRUE(accessible->state().multiLine);
    EXPECT_EQ(accessible->text(QAccessible::Name), "文件内容");
    EXPECT_EQ(reader->characterCount(), text.size());
    EXPECT_EQ(reader->text(0, reader->characterCount()), text);
    EXPECT_EQ(reader->text(4, 8), "main");

    using enum QAccessible::TextBoundaryType;
    const struct {
        int which; // before, at or after
        int offset;
        QAccessible::TextBoundaryType type;
        std::string item;
    } cases[] = {
        {0, 0, LineBoundary, "0,13:int main() {\n"},
        {0, 12, LineBoundary, "0,13:int main() {\n"}, // on its line feed
        {0, 17, LineBoundary, "13,27:    return 0;\n"},
        {0, 29, LineBoundary, "29,30:\n"},
        {0, 35, LineBoundary, "30,39:last line"},
        {0, -1, LineBoundary, "30,39:last line"}, // -1: the end of the text
        {0, 17, ParagraphBoundary, "13,27:    return 0;\n"},
        {-1, 17, LineBoundary, "0,13:int main() {\n"},
        {1, 17, LineBoundary, "27,29:}\n"},
        {-1, 5, LineBoundary, "-1,-1:"},
        {1, 35, LineBoundary, "-1,-1:"},
        {0, 40, LineBoundary, "-1,-1:"},
        {0, 20, WordBoundary, "17,23:return"},
        {0, 5, CharBoundary, "5,6:a"},
        {0, 9, NoBoundary, "0,39:" + text.toStdString()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(item(reader, c.which, c.offset, c.type), c.item)
            << c.which << " " << c.offset << " " << int(c.type);
    }

    // Keys move the caret and the selection.
    QTest::keyClick(surface, Qt::Key_Down);
    QTest::keyClick(surface, Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(reader->cursorPosition(), 26);
    EXPECT_EQ(reader->selectionCount(), 1);
    int start = 0;
    int end = 0;
    reader->selection(0, &start, &end);
    EXPECT_EQ(std::make_pair(start, end), std::make_pair(13, 26));
    EXPECT_EQ(item(reader, 0, -2, LineBoundary), "13,27:    return 0;\n"); // -2: the caret

    // The reader moves them too.
    reader->setSelection(0, 4, 8);
    EXPECT_EQ(surface->selectedText(), "main");
    reader->setCursorPosition(30);
    EXPECT_EQ(surface->cursorPosition(), 30);
    EXPECT_EQ(reader->selectionCount(), 0);

    // A character's place on screen leads back to it.
    const QRect rect = reader->characterRect(5);
    EXPECT_GT(rect.width(), 1);
    EXPECT_EQ(reader->offsetAtPoint(rect.center()), 5);
    EXPECT_EQ(reader->offsetAtPoint(surface->viewport()->mapToGlobal(QPoint(5, 5))), -1); // margin
}

// In a document of a million lines the reader gets the lines it asks for.
TEST(CodeTextView, ScreenReadersReadLinesOfALongDocument) {
    CodeTextView view;
    const QString text = numberedLines(1000000);
    view.show(plain(text));
    QAccessibleTextInterface* reader =
        QAccessible::queryAccessibleInterface(view.textView())->textInterface();
    ASSERT_TRUE(reader);
    const int last = int(text.lastIndexOf(u'\n')) + 1;
    EXPECT_EQ(reader->characterCount(), text.size());
    EXPECT_EQ(item(reader, 0, int(text.size()) - 2, QAccessible::LineBoundary),
              QStringLiteral("%1,%2:line 1000000").arg(last).arg(text.size()).toStdString());
    EXPECT_EQ(item(reader, -1, last, QAccessible::LineBoundary),
              QStringLiteral("%1,%2:line 999999\n").arg(last - 12).arg(last).toStdString());
    const int middle = int(text.indexOf(QStringLiteral("line 500000\n")));
    EXPECT_EQ(item(reader, 1, middle + 3, QAccessible::LineBoundary),
              QStringLiteral("%1,%2:line 500001\n").arg(middle + 12).arg(middle + 24).toStdString());
}

// Runs as the child of the next test, with the desktop's accessibility on from the start, as when a
// screen reader runs: only then does Qt pass accessibility events on.
TEST(CodeTextViewWithScreenReader, KeysAnnounceCaretAndSelection) {
    if (!vltest::isChild("screen-reader")) {
        GTEST_SKIP() << "runs only as the child process of CodeTextView.ScreenReadersFollowTheCaret";
    }
    ASSERT_TRUE(QTest::qWaitFor([] { return QAccessible::isActive(); }, 60000));
    ShownView shown;
    vl::CodeSurface* surface = shown.view.textView();
    shown.view.show(plain(QStringLiteral("int main() {\n    return 0;\n}\n")));
    caretEvents.clear();
    selectionEvents.clear();
    const QAccessible::UpdateHandler previous = QAccessible::installUpdateHandler(&recordEvent);
    QTest::keyClick(surface, Qt::Key_Down);
    QTest::keyClick(surface, Qt::Key_End, Qt::ShiftModifier);
    QTest::keyClick(surface, Qt::Key_End); // the caret stays: only the selection goes
    shown.view.show(plain(QStringLiteral("another file")));
    QAccessible::installUpdateHandler(previous);
    EXPECT_EQ(caretEvents, (std::vector<int>{13, 26, 0}));
    EXPECT_EQ(selectionEvents, (std::vector<std::pair<int, int>>{{13, 26}, {26, 26}}));
}

TEST(CodeTextView, ScreenReadersFollowTheCaret) {
    // The session bus starts the accessibility bus on first use: bring it up before the child
    // looks for it.
    QDBusInterface bus(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                       QStringLiteral("org.a11y.Bus"), QDBusConnection::sessionBus());
    const QDBusReply<QString> address = bus.call(QStringLiteral("GetAddress"));
    ASSERT_TRUE(address.isValid()) << address.error().message().toStdString();
    // On the X display, whose platform plugin carries the AT-SPI bridge. libxkbcommon-x11 under it
    // reads keymap names past their end, which the strict string checks would report.
    QMap<QString, QString> environment{{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}, {"QT_QPA_PLATFORM", "xcb"}};
    if (qEnvironmentVariableIsSet("ASAN_OPTIONS")) {
        environment.insert("ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + ":strict_string_checks=0");
    }
    const auto child = vltest::runChildTest("CodeTextViewWithScreenReader.KeysAnnounceCaretAndSelection",
                                            "screen-reader", environment);
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

// Chinese in a file or a review is drawn from one Simplified Chinese family, regular and bold,
// whatever other CJK fonts are installed (a Japanese one would draw some of it in Japanese forms);
// Latin text and the punctuation around Chinese text come from the Latin fixed-pitch family the
// terminal draws its cells in (the desktop's own where it is one), and the rows and columns are
// the size that family alone gives.
TEST(CodeTextViewFont, DrawsHanInOneSimplifiedChineseFamilyOnTheFixedFontsGrid) {
    ASSERT_TRUE(QFontDatabase::hasFamily(ApplicationFont::fixedHanFamily)) << "fonts-noto-cjk is installed";
    auto drawsHan = [](const QString& family) {
        return QRawFont::fromFont(QFont(family), QFontDatabase::Latin).supportsCharacter(QChar(0x4E2D));
    };
    vl::TerminalView terminal;
    terminal.feed("M");
    const QString fixed = terminal.cellFont(0, 0).familyName();
    EXPECT_TRUE(QFontDatabase::isFixedPitch(fixed)) << fixed.toStdString();
    EXPECT_FALSE(drawsHan(fixed)) << fixed.toStdString();
    const QString desktops = QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family();
    if (!drawsHan(desktops)) {
        EXPECT_EQ(fixed, desktops);
    }
    QFont fixedFont(fixed);
    fixedFont.setPixelSize(13);
    const QFontMetricsF metrics(fixedFont);
    auto face = [](const QRawFont& raw) { return (raw.familyName() + u' ' + raw.styleName()).toStdString(); };
    auto han = [&](bool bold) {
        QFont chinese(ApplicationFont::fixedHanFamily);
        chinese.setPixelSize(13);
        chinese.setWeight(bold ? QFont::Bold : QFont::Normal);
        return face(QRawFont::fromFont(chinese, QFontDatabase::SimplifiedChinese));
    };

    const QString line = QStringLiteral("中文 直骨 释 Sim Host |“引号”|‘单’|——|……|·|");
    CodeDocument document = plain(line + u'\n' + line);
    document.runs.push_back(CodeRun{line.size() + 1, line.size(), std::nullopt, true, QUrl()});
    ShownView shown;
    shown.view.show(document);
    vl::CodeSurface* surface = shown.view.textView();
    EXPECT_EQ(surface->lineHeight(), int(std::ceil(metrics.lineSpacing())));
    const qsizetype latin = line.indexOf(u'S');
    EXPECT_DOUBLE_EQ(surface->offsetRect(latin + 8).left() - surface->offsetRect(latin).left(),
                     8 * metrics.horizontalAdvance(QLatin1Char('0')));
    int hanCharacters = 0;
    for (const qsizetype start : {qsizetype(0), line.size() + 1}) {
        const bool bold = start > 0;
        for (qsizetype i = 0; i < line.size(); ++i) {
            if (line[i] == u' ') {
                continue;
            }
            const QList<QGlyphRun> runs = surface->glyphRuns(start + i, start + i + 1);
            ASSERT_EQ(runs.size(), 1) << QString(line[i]).toStdString();
            if (line[i].script() == QChar::Script_Han) {
                ++hanCharacters;
                EXPECT_EQ(face(runs[0].rawFont()), han(bold))
                    << QString(line[i]).toStdString() << (bold ? " in bold" : "");
            } else {
                EXPECT_EQ(runs[0].rawFont().familyName(), fixed)
                    << QString(line[i]).toStdString() << (bold ? " in bold" : "");
            }
        }
    }
    EXPECT_EQ(hanCharacters, 16);
    vltest::saveSnapshot(shown.view, "code-view-han-" + QLocale::system().name());
}

// The same in the locales a user of this application runs it in, each set before the program
// starts: fontconfig's fixed-pitch family and its fallback for Han characters follow the locale
// (in Chinese and Japanese ones its fixed-pitch family is a CJK font).
TEST(CodeTextViewFont, DrawsHanInOneSimplifiedChineseFamilyWhateverTheLocale) {
    for (const QString locale : {"C.UTF-8", "en_US.UTF-8", "zh_CN.UTF-8", "ja_JP.UTF-8"}) {
        const auto child = vltest::runChildTest(
            "CodeTextViewFont.DrawsHanInOneSimplifiedChineseFamilyOnTheFixedFontsGrid", locale,
            {{"LANG", locale}, {"LC_ALL", locale}, {"LC_MESSAGES", ""}, {"LANGUAGE", ""}});
        EXPECT_TRUE(child.passed()) << locale.toStdString() << ":\n" << child.output.toStdString();
    }
}
