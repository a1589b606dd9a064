#include "Support/ChildTestProcess.h"
#include "Support/Snapshot.h"
#include "platform/ApplicationFont.h"
#include "platform/terminal/TerminalView.h"
#include "terminal/AttachmentTerminalView.h"
#include "terminal/TerminalSessionController.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMainWindow>
#include <QRawFont>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>

using vl::ApplicationFont;
using vl::TerminalEngine;
using vl::TerminalView;

namespace {

// A shown view whose bytes for the program are collected instead of sent anywhere.
struct ViewFixture : ::testing::Test {
    TerminalView view;
    QByteArray sent;

    void SetUp() override {
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPixelSize(14);
        view.setTerminalFont(font);
        view.setSendHandler([this](const QByteArray& bytes) { sent += bytes; });
        view.resize(view.cellSize().width() * 40 + 40, view.cellSize().height() * 10 + 8);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        sent.clear();
    }

    QByteArray take() { return std::exchange(sent, QByteArray()); }

    QPoint pointOf(int row, int col) const { return view.cellRect(row, col).center(); }

    // Lines 0..count-1, each "line N".
    void feedLines(int first, int count) {
        QByteArray bytes;
        for (int i = first; i < first + count; ++i) {
            bytes += "line " + QByteArray::number(i) + "\r\n";
        }
        view.feed(bytes);
    }

    QString topVisibleLine() const { return view.engine().rowText(-view.scrollOffset()); }
};

} // namespace

TEST(TerminalViewSize, IsTheSameBeforeAndAfterTheViewIsShown) {
    TerminalView view;
    view.resize(800, 500);
    const QSize hidden(view.columns(), view.rows());
    EXPECT_EQ(hidden, QSize((800 - view.style()->pixelMetric(QStyle::PM_ScrollBarExtent) - 4) /
                                view.cellSize().width(),
                            (500 - 4) / view.cellSize().height()));
    QSignalSpy resized(&view, &TerminalView::sizeChanged);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(QSize(view.columns(), view.rows()), hidden);
    EXPECT_EQ(resized.count(), 0);
}

TEST_F(ViewFixture, GridFollowsTheWidgetAndTheFontAndIsReported) {
    EXPECT_EQ(view.rows(), 10);
    EXPECT_GE(view.columns(), 36);
    QSignalSpy resized(&view, &TerminalView::sizeChanged);
    view.resize(view.width(), view.cellSize().height() * 20 + 8);
    ASSERT_EQ(resized.count(), 1);
    EXPECT_EQ(resized.at(0).at(1).toInt(), 20);
    EXPECT_EQ(resized.at(0).at(0).toInt(), view.columns());
    EXPECT_EQ(view.engine().rows(), 20);

    QFont larger = view.terminalFont();
    larger.setPixelSize(28);
    view.setTerminalFont(larger);
    EXPECT_EQ(resized.count(), 2);
    EXPECT_LT(view.rows(), 20);
    EXPECT_GT(view.fontLineHeight(), 20);
}

TEST_F(ViewFixture, RepaintsAreCoalescedNotOnePerByte) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.paintCount() > 0; }, 30000));
    QCoreApplication::processEvents();
    const int before = view.paintCount();
    const QByteArray text = "\x1b[31mcoloured\x1b[0m text arriving one byte at a time\r\n";
    for (int round = 0; round < 20; ++round) {
        for (char byte : text) {
            view.feed(QByteArray(1, byte));
        }
    }
    EXPECT_EQ(view.paintCount(), before) << "feeding never paints by itself";
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.paintCount() > before; }, 30000));
    EXPECT_LE(view.paintCount() - before, 2);
}

TEST_F(ViewFixture, ScrollbackStaysInPlaceWhileOutputContinues) {
    feedLines(0, 50);
    ASSERT_GT(view.engine().scrollbackCount(), 30);
    EXPECT_EQ(view.scrollOffset(), 0);

    QWheelEvent up(QPointF(20, 20), view.mapToGlobal(QPointF(20, 20)), QPoint(), QPoint(0, 120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &up);
    EXPECT_EQ(view.scrollOffset(), QApplication::wheelScrollLines());
    view.scrollBy(10);
    const QString top = topVisibleLine();
    const int offset = view.scrollOffset();

    feedLines(50, 7);
    EXPECT_EQ(view.scrollOffset(), offset + 7);
    EXPECT_EQ(topVisibleLine(), top);
    QTest::qWait(0);
    QCoreApplication::processEvents();

    // The scroll bar shows the same place and moves the view.
    auto* bar = view.findChild<QScrollBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() == view.engine().scrollbackCount(); }, 30000));
    EXPECT_EQ(bar->value(), bar->maximum() - view.scrollOffset());
    bar->setValue(bar->maximum());
    EXPECT_EQ(view.scrollOffset(), 0);

    // Typing brings the live screen back.
    view.scrollBy(5);
    QTest::keyClick(&view, Qt::Key_A);
    EXPECT_EQ(view.scrollOffset(), 0);
    EXPECT_EQ(take(), "a");

    // Shift+PageUp pages through the scroll-back without sending anything.
    QTest::keyClick(&view, Qt::Key_PageUp, Qt::ShiftModifier);
    EXPECT_EQ(view.scrollOffset(), view.rows() - 1);
    EXPECT_EQ(take(), "");
}

TEST_F(ViewFixture, SelectionByDragWordAndLineCopiesText) {
    view.feed(QByteArray("first line here\r\nsecond /tmp/some_file.txt end\r\nthird"));
    // Drag from "line" on row 0 to "second" on row 1.
    QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, view.cellRect(0, 6).topLeft() + QPoint(0, 3));
    QTest::mouseMove(&view, view.cellRect(1, 6).topLeft() + QPoint(0, 3));
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, view.cellRect(1, 6).topLeft() + QPoint(0, 3));
    ASSERT_TRUE(view.hasSelection());
    EXPECT_EQ(view.selectedText(), "line here\nsecond");
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "line here\nsecond");
    EXPECT_EQ(take(), "") << "the copy shortcut is not sent to the program";

    // Double-click: a word, with the characters of paths in it.
    QTest::mouseDClick(&view, Qt::LeftButton, Qt::NoModifier, pointOf(1, 12));
    EXPECT_EQ(view.selectedText(), "/tmp/some_file.txt");
    // A third click soon after: the whole line.
    QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, pointOf(1, 12));
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, pointOf(1, 12));
    EXPECT_EQ(view.selectedText(), "second /tmp/some_file.txt end");

    // Wide characters are copied once.
    view.feed(QStringLiteral("\r\n中文 ok").toUtf8());
    view.selectLineAt(3);
    EXPECT_EQ(view.selectedText(), QStringLiteral("中文 ok"));
    view.clearSelection();
    EXPECT_FALSE(view.hasSelection());
    EXPECT_EQ(view.selectedText(), "");
}

TEST_F(ViewFixture, SelectionReachesIntoTheScrollbackAndSurvivesScrolling) {
    feedLines(0, 30);
    const int oldest = -view.engine().scrollbackCount();
    view.setSelection(oldest, 0, oldest + 2, 4);
    EXPECT_EQ(view.selectedText(), "line 0\nline 1\nline");
    feedLines(30, 5);
    EXPECT_EQ(view.selectedText(), "line 0\nline 1\nline") << "the selection moves with its text";
}

TEST_F(ViewFixture, SearchFindsMatchesInTheScrollbackAndHighlightsThem) {
    feedLines(0, 40);
    view.feed(QByteArray("needle at the bottom\r\n"));
    // Backwards from the bottom: the newest match first, then older ones, then around.
    ASSERT_TRUE(view.find(QStringLiteral("LINE 3"), true));
    auto match = view.currentMatch();
    ASSERT_TRUE(match);
    EXPECT_EQ(view.engine().rowText(match->row), "line 39");
    EXPECT_EQ(match->col, 0);
    EXPECT_EQ(match->endCol, 6);
    ASSERT_TRUE(view.find(QStringLiteral("line 3"), true));
    EXPECT_EQ(view.engine().rowText(view.currentMatch()->row), "line 38");
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(view.find(QStringLiteral("line 3"), true));
    }
    EXPECT_EQ(view.engine().rowText(view.currentMatch()->row), "line 3");
    EXPECT_LT(view.currentMatch()->row, 0) << "the match is in the scroll-back";
    // The view scrolled to show it.
    const int top = -view.scrollOffset();
    EXPECT_GE(view.currentMatch()->row, top);
    EXPECT_LT(view.currentMatch()->row, top + view.rows());
    // Forward goes back the other way; past the end it wraps.
    ASSERT_TRUE(view.find(QStringLiteral("line 3"), false));
    EXPECT_EQ(view.engine().rowText(view.currentMatch()->row), "line 30");
    ASSERT_TRUE(view.find(QStringLiteral("line 3"), true));
    ASSERT_TRUE(view.find(QStringLiteral("line 3"), true));
    EXPECT_EQ(view.engine().rowText(view.currentMatch()->row), "line 39")
        << "wrapped from the oldest to the newest";

    // Several matches on one line are visited in order.
    view.feed(QByteArray("ab ab ab\r\n"));
    ASSERT_TRUE(view.find(QStringLiteral("ab"), true));
    EXPECT_EQ(view.currentMatch()->col, 6);
    ASSERT_TRUE(view.find(QStringLiteral("ab"), true));
    EXPECT_EQ(view.currentMatch()->col, 3);

    EXPECT_FALSE(view.find(QStringLiteral("absent"), true));
    EXPECT_FALSE(view.currentMatch());
}

TEST_F(ViewFixture, FindBarOpensWithCtrlShiftFAndSearches) {
    feedLines(0, 30);
    QTest::keyClick(&view, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    auto* field = view.findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->isVisible());
    QTest::keyClicks(field, QStringLiteral("line 1"));
    ASSERT_TRUE(view.currentMatch());
    EXPECT_EQ(view.engine().rowText(view.currentMatch()->row), "line 19");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(view.engine().rowText(view.currentMatch()->row), "line 18");
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_FALSE(field->isVisible());
    EXPECT_FALSE(view.currentMatch());
    EXPECT_EQ(take(), "");
}

TEST_F(ViewFixture, KeysReachTheProgramAndCtrlKeysAreNotApplicationShortcuts) {
    QMainWindow window;
    auto* close = new QAction(&window);
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    window.addAction(close);
    QSignalSpy triggered(close, &QAction::triggered);
    view.setParent(&window);
    window.setCentralWidget(&view);
    window.show();
    window.activateWindow();
    view.setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    take();

    QTest::keyClick(&view, Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(take(), "\x17");
    EXPECT_EQ(triggered.count(), 0);

    QTest::keyClick(&view, Qt::Key_Up);
    EXPECT_EQ(take(), "\x1b[A");
    view.feed(QByteArray("\x1b[?1h"));
    QTest::keyClick(&view, Qt::Key_Up);
    EXPECT_EQ(take(), "\x1bOA");
    QTest::keyClick(&view, Qt::Key_Tab);
    EXPECT_EQ(take(), "\t") << "Tab stays in the terminal";
    EXPECT_TRUE(view.hasFocus());
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(take(), "\r");
    view.setParent(nullptr);
}

TEST_F(ViewFixture, MouseGoesToTheProgramOnlyWhileItTracks) {
    view.feed(QByteArray("some text"));
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, pointOf(0, 2));
    EXPECT_EQ(take(), "");

    view.feed(QByteArray("\x1b[?1000h\x1b[?1006h"));
    QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, pointOf(3, 5));
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, pointOf(3, 5));
    EXPECT_EQ(take(), "\x1b[<0;6;4M\x1b[<0;6;4m");
    QWheelEvent wheel(QPointF(pointOf(2, 1)), view.mapToGlobal(QPointF(pointOf(2, 1))), QPoint(),
                      QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &wheel);
    EXPECT_EQ(take(), "\x1b[<65;2;3M");

    // Shift keeps the mouse with the view for selecting.
    QTest::mousePress(&view, Qt::LeftButton, Qt::ShiftModifier, view.cellRect(0, 0).topLeft() + QPoint(0, 3));
    QTest::mouseMove(&view, view.cellRect(0, 4).topLeft() + QPoint(0, 3));
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::ShiftModifier,
                        view.cellRect(0, 4).topLeft() + QPoint(0, 3));
    EXPECT_EQ(take(), "");
    EXPECT_EQ(view.selectedText(), "some");

    // The owner may keep the mouse with the view altogether.
    view.setAllowMouseReporting(false);
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, pointOf(3, 5));
    EXPECT_EQ(take(), "");

    view.setAllowMouseReporting(true);
    view.feed(QByteArray("\x1b[?1000l"));
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, pointOf(3, 5));
    EXPECT_EQ(take(), "");
}

TEST_F(ViewFixture, PasteUsesBracketsOnlyWhileTheProgramAsks) {
    QApplication::clipboard()->setText(QStringLiteral("echo hi\n"));
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(take(), "echo hi\r");
    view.feed(QByteArray("\x1b[?2004h"));
    EXPECT_TRUE(view.bracketedPasteMode());
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(take(), "\x1b[200~echo hi\r\x1b[201~");
    // Plain Ctrl+V is the program's (quoted insert in shells).
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(take(), "\x16");
}

TEST_F(ViewFixture, InputMethodCompositionIsShownThenCommitted) {
    QInputMethodEvent composing(QStringLiteral("ni"), {});
    QApplication::sendEvent(&view, &composing);
    EXPECT_TRUE(view.hasMarkedText());
    EXPECT_EQ(view.markedText(), "ni");
    EXPECT_EQ(take(), "");
    const QRect caret = view.inputMethodQuery(Qt::ImCursorRectangle).toRect();
    EXPECT_EQ(caret, view.cellRect(0, 0));

    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("你"));
    QApplication::sendEvent(&view, &commit);
    EXPECT_FALSE(view.hasMarkedText());
    EXPECT_EQ(take(), QStringLiteral("你").toUtf8());
}

TEST_F(ViewFixture, CtrlClickAsksToOpenTheTextUnderThePointer) {
    QSignalSpy links(&view, &TerminalView::linkRequested);
    view.feed(QByteArray("at (src/a.cpp:12:5), https://e.com/x."));
    QTest::mouseClick(&view, Qt::LeftButton, Qt::ControlModifier, pointOf(0, 8));
    QTest::mouseClick(&view, Qt::LeftButton, Qt::ControlModifier, pointOf(0, 28));
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, pointOf(0, 8));
    QTest::mouseClick(&view, Qt::LeftButton, Qt::ControlModifier, pointOf(0, 2));
    ASSERT_EQ(links.count(), 2);
    EXPECT_EQ(links.at(0).at(0).toString(), "src/a.cpp:12:5");
    EXPECT_EQ(links.at(1).at(0).toString(), "https://e.com/x");
}

TEST_F(ViewFixture, PaintsColoursSelectionAndCaret) {
    view.setForegroundColor(QColor(0xe0, 0xe0, 0xe0));
    view.setBackgroundColor(QColor(0x11, 0x11, 0x11));
    view.setCursorColor(QColor(0, 0xff, 0));
    view.setSelectionColor(QColor(0x20, 0x40, 0xa0));
    view.feed(QByteArray(
        "\x1b[41m    \x1b[0m \x1b[48;2;0;0;255m  \x1b[0m \x1b[7mXX\x1b[0m \x1b[1;4;33mbold\x1b[0m\r\n"
        "\x1b[48;5;46m  \x1b[0m selected text\r\n"));
    view.setSelection(1, 3, 1, 11);
    view.setFocus();
    const QImage image = view.grab().toImage();
    auto pixel = [&](int row, int col) { return QColor(image.pixel(view.cellRect(row, col).center())); };
    EXPECT_EQ(pixel(0, 1), QColor(TerminalEngine::xtermColor(1)));
    EXPECT_EQ(pixel(0, 5), QColor(0, 0, 255));
    EXPECT_EQ(pixel(1, 0), QColor(TerminalEngine::xtermColor(46)));
    // Inverse: the default foreground as background (sampled at the cell's edge, beside the glyph).
    EXPECT_EQ(QColor(image.pixel(view.cellRect(0, 8).topLeft() + QPoint(0, 1))), QColor(0xe0, 0xe0, 0xe0));
    EXPECT_EQ(QColor(image.pixel(view.cellRect(1, 3).topLeft() + QPoint(0, 1))), QColor(0x20, 0x40, 0xa0));
    EXPECT_EQ(QColor(image.pixel(view.cellRect(1, 12).topLeft() + QPoint(0, 1))), QColor(0x11, 0x11, 0x11));
    // The caret at the start of the third row.
    EXPECT_EQ(pixel(2, 0), QColor(0, 0xff, 0));
    // Some glyph pixels of the bold yellow text, in the bright yellow bold basic colours take.
    bool yellow = false;
    const QRect bold = view.cellRect(0, 11).united(view.cellRect(0, 14));
    for (int y = bold.top(); y <= bold.bottom() && !yellow; ++y) {
        for (int x = bold.left(); x <= bold.right() && !yellow; ++x) {
            yellow = QColor(image.pixel(x, y)) == QColor(TerminalEngine::xtermColor(11));
        }
    }
    EXPECT_TRUE(yellow);
    if (!vltest::snapshotFolder().isEmpty()) {
        // For a person to look at: the session's colours, coloured output and a selection.
        view.setForegroundColor(QColor::fromRgbF(0.88, 0.88, 0.88));
        view.setBackgroundColor(QColor::fromRgbF(0.065, 0.065, 0.065));
        view.setCursorColor(QColor(0x30, 0xd1, 0x58));
        view.feed(
            QStringLiteral("\x1b[38;5;208mwide: 中文字符\x1b[0m combining: e\u0301 \x1b[3mitalic\x1b[0m "
                           "\x1b[9mstrike\x1b[0m \x1b[4;38;2;120;180;255munderlined true colour\x1b[0m\r\n")
                .toUtf8());
        for (int i = 0; i < 16; ++i) {
            view.feed(QStringLiteral("\x1b[48;5;%1m  \x1b[0m").arg(i).toUtf8());
        }
        view.feed(QByteArray(
            "\r\n\x1b[1;32muser@host\x1b[0m:\x1b[1;34m~/project\x1b[0m$ ls --color\r\n"
            "\x1b[1;34msrc\x1b[0m  \x1b[1;32mbuild.sh\x1b[0m  README.md  \x1b[1;31marchive.tgz\x1b[0m\r\n"
            "\x1b[1;32muser@host\x1b[0m:\x1b[1;34m~/project\x1b[0m$ "));
        view.resize(view.width() * 2, view.height() + 3 * view.cellSize().height());
        view.setSelection(1, 3, 2, 10);
        vltest::saveSnapshot(view, QStringLiteral("terminal-view"));
    }
}

namespace {

vl::AgentRecord localAgent() {
    vl::AgentRecord agent;
    agent.sessionId = QStringLiteral("local-1");
    agent.source = QStringLiteral("pty");
    return agent;
}

// The terminal of a local session, in the font a session gives it, shown in the session's page.
struct SessionTerminal {
    vl::TerminalSessionController session{localAgent(), vl::TerminalLaunch{},
                                          std::nullopt, std::nullopt,
                                          std::nullopt, vl::SessionUIPreference::terminal};
    TerminalView& view = *session.terminal();

    SessionTerminal() {
        session.view()->resize(1500, 300);
        session.view()->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(session.view()));
    }
};

// Chinese agent output: Han characters, which programs count two cells each, between the quotes,
// dashes, ellipses and middle dots they count one cell each, as they count Latin letters.
const QString chinesePunctuation = QStringLiteral("|“引号”|‘单’|——|……|·|");

bool drawsHan(const QString& family) {
    return QRawFont::fromFont(QFont(family), QFontDatabase::Latin).supportsCharacter(QChar(0x4E2D));
}

} // namespace

// Chinese in agent output is drawn from one Simplified Chinese family, regular and bold, whatever
// other CJK fonts are installed (a Japanese one would draw some of it in Japanese forms); Latin
// text and the punctuation around Chinese text come from a Latin fixed-pitch family (the desktop's
// own where it is one), and the cells are the size that family alone gives them.
TEST(TerminalViewFont, DrawsHanInOneSimplifiedChineseFamilyOnTheFixedFontsGrid) {
    ASSERT_TRUE(QFontDatabase::hasFamily(ApplicationFont::fixedHanFamily)) << "fonts-noto-cjk is installed";
    SessionTerminal terminal;
    TerminalView& view = terminal.view;
    const qreal points = view.terminalFont().pointSizeF();
    auto face = [](const QRawFont& raw) { return (raw.familyName() + u' ' + raw.styleName()).toStdString(); };
    auto han = [&](bool bold) {
        QFont chinese(ApplicationFont::fixedHanFamily);
        chinese.setPointSizeF(points);
        chinese.setWeight(bold ? QFont::Bold : QFont::Normal);
        return face(QRawFont::fromFont(chinese, QFontDatabase::SimplifiedChinese));
    };

    const QString text = QStringLiteral("中文 直骨 释 Sim Host ") + chinesePunctuation;
    view.feed((text + QStringLiteral("\r\n\x1b[1m") + text + QStringLiteral("\x1b[0m")).toUtf8());
    int sim = 0;
    while (sim < view.columns() && view.engine().cellText(0, sim) != QStringLiteral("S")) {
        ++sim;
    }
    ASSERT_LT(sim, view.columns());
    const QString latin = view.cellFont(0, sim).familyName();
    EXPECT_TRUE(QFontDatabase::isFixedPitch(latin)) << latin.toStdString();
    EXPECT_FALSE(drawsHan(latin)) << latin.toStdString();
    const QString desktops = QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family();
    if (!drawsHan(desktops)) {
        EXPECT_EQ(latin, desktops);
    }
    QFont latinFont(latin);
    latinFont.setPointSizeF(points);
    const QFontMetricsF metrics(latinFont);
    EXPECT_EQ(view.cellSize(),
              QSize(qRound(metrics.horizontalAdvance(QLatin1Char('M'))), qCeil(metrics.height())));
    int hanCells = 0;
    for (const int row : {0, 1}) {
        const bool bold = row == 1;
        for (int col = 0; col < view.columns(); ++col) {
            const QString shown = view.engine().cellText(row, col);
            if (shown.isEmpty() || shown == QStringLiteral(" ")) {
                continue;
            }
            const QRawFont drawn = view.cellFont(row, col);
            if (QChar::script(shown.toUcs4().value(0)) == QChar::Script_Han) {
                ++hanCells;
                EXPECT_EQ(face(drawn), han(bold)) << shown.toStdString() << (bold ? " in bold" : "");
            } else {
                EXPECT_EQ(drawn.familyName(), latin) << shown.toStdString() << (bold ? " in bold" : "");
            }
        }
    }
    EXPECT_EQ(hanCells, 16);

    // What a reader sees, at a size that shows the glyph forms (直 and 骨 differ from the Japanese).
    view.setForegroundColor(QColor::fromRgbF(0.88, 0.88, 0.88));
    view.setBackgroundColor(QColor::fromRgbF(0.065, 0.065, 0.065));
    QFont large = view.terminalFont();
    large.setPointSizeF(28);
    view.setTerminalFont(large);
    ASSERT_GE(view.columns(), 44);
    view.feed((QStringLiteral("\x1b[2J\x1b[H") + text + QStringLiteral("\r\n\x1b[1m") + text +
               QStringLiteral("\x1b[0m"))
                  .toUtf8());
    vltest::saveSnapshot(view, "terminal-view-han-" + QLocale::system().name());
}

// What each character draws stays inside the cells the terminal gives it (the cells the programs
// that print it count), so nothing covers its neighbour or runs into it: the punctuation of
// Chinese text, which CJK fonts draw full-width, and signs the Latin font lacks (※), which come
// from a CJK font.
TEST(TerminalViewFont, DrawsEveryCharacterInsideItsCells) {
    SessionTerminal terminal;
    TerminalView& view = terminal.view;
    const QColor background = QColor::fromRgbF(0.065, 0.065, 0.065);
    view.setForegroundColor(QColor::fromRgbF(0.88, 0.88, 0.88));
    view.setBackgroundColor(background);
    const QString line = chinesePunctuation + QStringLiteral(" 注※ Sim");
    const QList<uint> characters = line.toUcs4();
    ASSERT_GT(view.columns(), 2 * characters.size());
    // Each character alone shows (the others in the background colour, so the line is the same),
    // and is told apart from its neighbours.
    const QByteArray hidden = QStringLiteral("\x1b[38;2;%1;%2;%3m")
                                  .arg(background.red())
                                  .arg(background.green())
                                  .arg(background.blue())
                                  .toUtf8();
    int col = 0;
    for (qsizetype i = 0; i < characters.size(); ++i) {
        const QString character = QString::fromUcs4(reinterpret_cast<const char32_t*>(&characters[i]), 1);
        QByteArray bytes = "\x1b[?25l\x1b[2J\x1b[H";
        for (qsizetype j = 0; j < characters.size(); ++j) {
            bytes += (j == i ? QByteArray("\x1b[39m") : hidden) +
                     QString::fromUcs4(reinterpret_cast<const char32_t*>(&characters[j]), 1).toUtf8();
        }
        view.feed(bytes);
        ASSERT_EQ(view.engine().cellText(0, col), character) << "column " << col;
        const int span = view.engine().cell(0, col).width;
        const QRect cells = view.cellRect(0, col).united(view.cellRect(0, col + span - 1));
        col += span;
        if (character == QStringLiteral(" ")) {
            continue;
        }
        // The ink of the row and the row below it: what a character draws past its cells.
        const QImage image = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QRect ink;
        for (int y = 0; y <= view.cellRect(1, 0).bottom(); ++y) {
            const auto* pixels = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x <= view.cellRect(0, view.columns() - 1).right(); ++x) {
                if (std::abs(qRed(pixels[x]) - background.red()) > 24) {
                    ink |= QRect(x, y, 1, 1);
                }
            }
        }
        // Antialiasing may blend a glyph reaching its cell's edge into the pixel beyond.
        EXPECT_TRUE(!ink.isEmpty() && cells.adjusted(-1, -1, 1, 1).contains(ink))
            << character.toStdString() << " in x " << cells.left() << ".." << cells.right() << ", y "
            << cells.top() << ".." << cells.bottom() << " draws in x " << ink.left() << ".." << ink.right()
            << ", y " << ink.top() << ".." << ink.bottom();
    }

    // What a reader sees, at a size where the glyphs can be told apart.
    QFont large = view.terminalFont();
    large.setPointSizeF(28);
    view.setTerminalFont(large);
    ASSERT_GT(view.columns(), 2 * characters.size());
    view.feed(("\x1b[2J\x1b[H\x1b[39m" + line).toUtf8());
    vltest::saveSnapshot(view, "terminal-view-punctuation-" + QLocale::system().name());
}

// The same in the locales a user of this application runs it in, each set before the program
// starts: fontconfig's fixed-pitch family and its fallback for Han characters follow the locale
// (in Chinese and Japanese ones its fixed-pitch family is a CJK font).
TEST(TerminalViewFont, DrawsTheSameWhateverTheLocale) {
    for (const QString locale : {"C.UTF-8", "en_US.UTF-8", "zh_CN.UTF-8", "ja_JP.UTF-8"}) {
        for (const QString test : {"TerminalViewFont.DrawsHanInOneSimplifiedChineseFamilyOnTheFixedFontsGrid",
                                   "TerminalViewFont.DrawsEveryCharacterInsideItsCells"}) {
            const auto child = vltest::runChildTest(
                test, locale, {{"LANG", locale}, {"LC_ALL", locale}, {"LC_MESSAGES", ""}, {"LANGUAGE", ""}});
            EXPECT_TRUE(child.passed()) << test.toStdString() << " in " << locale.toStdString() << ":\n"
                                        << child.output.toStdString();
        }
    }
}
