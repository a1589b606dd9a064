// What the program's output does to the screen, as tables of input and the screen it leaves,
// and output that once brought terminals down.
#include "platform/terminal/TerminalEngine.h"
#include "platform/terminal/TerminalView.h"

#include <QTest>
#include <gtest/gtest.h>

using vl::TerminalEngine;
using vl::TerminalView;

namespace {

QStringList screenText(const TerminalEngine& engine) {
    QStringList rows;
    for (int row = 0; row < engine.rows(); ++row) {
        rows.append(engine.rowText(row));
    }
    return rows;
}

QColor xterm(int index) {
    return QColor(TerminalEngine::xtermColor(index));
}

struct ScreenCase {
    const char* name;
    int rows;
    int cols;
    QByteArray input;
    QStringList screen;
    int cursorRow = -1; // -1: not checked
    int cursorCol = -1;
};

void checkCases(const std::vector<ScreenCase>& cases) {
    for (const ScreenCase& c : cases) {
        TerminalEngine engine(c.rows, c.cols, 100);
        engine.feed(c.input);
        EXPECT_EQ(screenText(engine), c.screen) << c.name;
        if (c.cursorRow >= 0) {
            EXPECT_EQ(engine.cursor().row, c.cursorRow) << c.name;
            EXPECT_EQ(engine.cursor().col, c.cursorCol) << c.name;
        }
        // Whatever the input did, every row still holds whole wide characters.
        std::vector<TerminalEngine::Cell> cells;
        for (int row = 0; row < engine.rows(); ++row) {
            engine.readRow(row, cells);
            ASSERT_EQ(int(cells.size()), engine.cols());
            for (size_t col = 0; col < cells.size(); ++col) {
                const bool head = cells[col].flags & TerminalEngine::Wide;
                const bool tail = cells[col].flags & TerminalEngine::WideTail;
                if (head) {
                    EXPECT_TRUE(col + 1 < cells.size() && (cells[col + 1].flags & TerminalEngine::WideTail))
                        << c.name << " row " << row << " col " << col;
                }
                if (tail) {
                    EXPECT_TRUE(col > 0 && (cells[col - 1].flags & TerminalEngine::Wide))
                        << c.name << " row " << row << " col " << col;
                }
            }
        }
    }
}

} // namespace

TEST(TerminalEmulation, CursorMotionAndErase) {
    checkCases({
        {"relative moves", 3, 10, "\x1b[2;3HX\x1b[AY\x1b[2BZ\x1b[3DW", {"   Y", "  X", "  W Z"}, 2, 3},
        {"moves stop at the edges",
         3,
         10,
         "\x1b[99;99H\x1b[99CX\x1b[99AY",
         {"         Y", "", "         X"},
         0,
         9},
        {"next and previous line", 3, 10, "abc\x1b[2Ed\x1b[Fe", {"abc", "e", "d"}, 1, 1},
        {"column and row absolute", 3, 10, "\x1b[5GA\x1b[3dB\x1b[2`C", {"    A", "", " C   B"}, 2, 2},
        {"backspace stops at the edge", 1, 10, "ab\b\b\bX", {"Xb"}, 0, 1},
        {"erase to the end of line", 1, 10, "abcdefgh\x1b[4G\x1b[K", {"abc"}},
        {"erase to the start of line", 1, 10, "abcdefgh\x1b[4G\x1b[1K", {"    efgh"}},
        {"erase whole line", 2, 10, "abc\r\ndef\x1b[A\x1b[2K", {"", "def"}},
        {"erase characters", 1, 10, "abcdefgh\x1b[3G\x1b[2X", {"ab  efgh"}},
        {"erase below", 3, 5, "aaaaa\r\nbbbbb\r\nccccc\x1b[2;3H\x1b[J", {"aaaaa", "bb", ""}},
        {"erase above", 3, 5, "aaaaa\r\nbbbbb\r\nccccc\x1b[2;3H\x1b[1J", {"", "   bb", "ccccc"}},
        {"erase all keeps the cursor", 2, 5, "ab\x1b[2J", {"", ""}, 0, 2},
        {"the last column waits for the next character", 2, 3, "abc", {"abc", ""}, 0, 2},
        {"a pending wrap wraps", 2, 3, "abcd", {"abc", "d"}, 1, 1},
        {"carriage return cancels the wrap", 2, 3, "abc\rX", {"Xbc", ""}, 0, 1},
        {"no autowrap overwrites the last column", 1, 5, "\x1b[?7labcdefg", {"abcdg"}, 0, 4},
        {"repeat", 1, 10, "ab\x1b[3b", {"abbbb"}, 0, 5},
        {"alignment pattern", 2, 3, "x\x1b#8", {"EEE", "EEE"}, 0, 0},
        {"full reset",
         2,
         5,
         "abc\x1b[31m\x1b"
         "c",
         {"", ""},
         0,
         0},
        {"save and restore the cursor",
         2,
         10,
         "ab\x1b"
         "7\x1b[2;5Hx\x1b"
         "8y",
         {"aby", "    x"},
         0,
         3},
    });
}

TEST(TerminalEmulation, ErasedAndScrolledInCellsTakeTheCurrentBackground) {
    TerminalEngine engine(3, 5, 10);
    engine.feed(QByteArray("ab\x1b[44m\x1b[K\x1b[2;1H\x1b[41m\x1b[2K\x1b[3;1H\x1b[42m\n"));
    // The first row is in the scroll-back now, row 1 took its place, and the new bottom row
    // has the colour that was current when the screen scrolled.
    EXPECT_EQ(engine.cell(-1, 0).background, engine.defaultBackground()) << "written before the colour";
    EXPECT_EQ(engine.cell(-1, 2).background, xterm(4));
    EXPECT_EQ(engine.cell(-1, 4).background, xterm(4));
    EXPECT_EQ(engine.cell(0, 0).background, xterm(1));
    EXPECT_EQ(engine.cell(2, 3).background, xterm(2));
    EXPECT_FALSE(engine.cell(2, 3).underline);
    engine.feed(QByteArray("\x1b[4;7;45m\x1b[2J"));
    const auto erased = engine.cell(1, 1);
    EXPECT_EQ(erased.background, xterm(5));
    EXPECT_FALSE(erased.underline || erased.inverse) << "erasing takes the colour, not the attributes";
}

TEST(TerminalEmulation, ScrollRegionsAndMargins) {
    checkCases({
        {"line feed at the bottom margin",
         5,
         5,
         "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[4;1H\n",
         {"1", "3", "4", "", "5"},
         3,
         0},
        {"reverse index at the top", 3, 5, "1\r\n2\r\n3\x1b[H\x1bM", {"", "1", "2"}, 0, 0},
        {"reverse index at the top margin",
         4,
         5,
         "1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[2;1H\x1bM",
         {"1", "", "2", "4"},
         1,
         0},
        {"reverse index below the top moves up", 3, 5, "1\r\n2\x1bMx", {"1x", "2", ""}, 0, 2},
        {"scroll up and down", 4, 5, "1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[S", {"1", "3", "", "4"}},
        {"scroll down", 4, 5, "1\r\n2\r\n3\r\n4\x1b[2T", {"", "", "1", "2"}},
        {"origin mode", 4, 5, "\x1b[2;3r\x1b[?6h\x1b[HX\x1b[9;1HY", {"", "X", "Y", ""}, 2, 1},
        {"left and right margins",
         3,
         6,
         "abcdef\r\nghijkl\r\nmnopqr\x1b[?69h\x1b[2;4s\x1b[3;2H\n",
         {"ahijef", "gnopkl", "m   qr"},
         2,
         1},
        {"insert lines", 4, 5, "1\r\n2\r\n3\r\n4\x1b[2;1H\x1b[L", {"1", "", "2", "3"}, 1, 0},
        {"delete lines", 4, 5, "1\r\n2\r\n3\r\n4\x1b[2;1H\x1b[2M", {"1", "4", "", ""}, 1, 0},
        {"insert lines stay inside the region",
         4,
         5,
         "1\r\n2\r\n3\r\n4\x1b[1;3r\x1b[2;1H\x1b[9L",
         {"1", "", "", "4"}},
        {"lines outside the region are left alone",
         4,
         5,
         "1\r\n2\r\n3\r\n4\x1b[1;2r\x1b[4;1H\x1b[L",
         {"1", "2", "3", "4"}},
        {"insert characters", 1, 10, "abcdef\x1b[3G\x1b[2@", {"ab  cdef"}, 0, 2},
        {"delete characters", 1, 10, "abcdef\x1b[2G\x1b[2P", {"adef"}, 0, 1},
        {"characters inside the right margin",
         1,
         8,
         "abcdefgh\x1b[?69h\x1b[2;5s\x1b[1;3H\x1b[P",
         {"abde fgh"}},
        {"insert mode", 1, 10, "abcdef\x1b[3G\x1b[4hXY", {"abXYcdef"}, 0, 4},
        {"insert mode off", 1, 10, "abcdef\x1b[3G\x1b[4h\x1b[4lXY", {"abXYef"}, 0, 4},
    });
}

TEST(TerminalEmulation, WideAndCombiningCharactersAtEdgesAndOverwrites) {
    checkCases({
        {"a wide character wraps whole", 2, 5, QStringLiteral("abcd中").toUtf8(), {"abcd", "中"}, 1, 2},
        {"a wide character fits the last two columns",
         2,
         5,
         QStringLiteral("abc中").toUtf8(),
         {"abc中", ""},
         0,
         4},
        {"its tail overwritten", 1, 10, QStringLiteral("中文\x1b[2Gx").toUtf8(), {" x文"}},
        {"its head overwritten", 1, 10, QStringLiteral("中文\x1b[3Gx").toUtf8(), {"中x"}},
        {"a wide character over two halves", 1, 10, QStringLiteral("中文\x1b[2G字").toUtf8(), {" 字"}},
        {"erased half", 1, 10, QStringLiteral("中文\x1b[2G\x1b[1K").toUtf8(), {"  文"}},
        {"deleted half", 1, 10, QStringLiteral("中文x\x1b[2G\x1b[P").toUtf8(), {" 文x"}},
        {"inserted into", 1, 6, QStringLiteral("ab中文\x1b[2G\x1b[@").toUtf8(), {"a b中"}},
        {"without autowrap", 1, 5, QStringLiteral("\x1b[?7labcd中").toUtf8(), {"abc中"}},
        {"a mark at the right edge",
         2,
         3,
         QStringLiteral("abc\u0301").toUtf8(),
         {QStringLiteral("abc\u0301"), ""},
         0,
         2},
        {"a mark on a wide character",
         1,
         5,
         QStringLiteral("中\u0301x").toUtf8(),
         {QStringLiteral("中\u0301x")}},
        {"a mark with nothing before it", 1, 5, QStringLiteral("\u0301x").toUtf8(), {"x"}, 0, 1},
        {"an overwritten character loses its marks", 1, 5, QStringLiteral("e\u0301\x1b[1Gx").toUtf8(), {"x"}},
        {"marks move with their character",
         1,
         5,
         QStringLiteral("ae\u0301\x1b[1G\x1b[P").toUtf8(),
         {QStringLiteral("e\u0301")}},
        {"wide characters in a 1-column terminal", 2, 1, QStringLiteral("中文").toUtf8(), {"中", "文"}, 1, 0},
    });
    TerminalEngine engine(1, 5);
    engine.feed(QStringLiteral("e\u0301\u0302\u0303\u0304\u0305\u0306\u0307\u0308\u0309\u030a").toUtf8());
    EXPECT_LE(engine.cellText(0, 0).size(), 8) << "marks on one character are bounded";
}

TEST(TerminalEmulation, TabsAndCharsets) {
    checkCases({
        {"default stops every eight", 1, 20, "a\tb\tc", {"a       b       c"}, 0, 17},
        {"a tab stops at the right edge", 1, 20, "\t\t\t\tx", {"                   x"}},
        {"set and clear stops", 1, 20, "\x1b[3g\x1b[5G\x1bH\r\tx\tY", {"    x              Y"}},
        {"clear one stop", 1, 20, "\x1b[9G\x1b[g\r\tx", {"                x"}},
        {"forward and back", 1, 20, "\x1b[2I1\x1b[2Z2", {"        2       1"}},
        {"DEC line drawing", 1, 10, "\x1b(0lqk\x1b(Bq", {QStringLiteral("┌─┐q")}},
        {"shift to G1 and back", 1, 10, "\x1b)0a\x0eq\x0fq", {QStringLiteral("a─q")}},
        {"line drawing survives save and restore",
         1,
         10,
         "\x1b(0\x1b"
         "7\x1b(B\x1b"
         "8x",
         {QStringLiteral("│")}},
        {"repeat of a translated character", 1, 10, "\x1b(0q\x1b[2b", {QStringLiteral("───")}},
    });
}

TEST(TerminalEmulation, AlternateScreenAndBack) {
    checkCases({
        {"1049 saves the cursor and clears", 2, 10, "main\x1b[?1049hALT\x1b[?1049lx", {"mainx", ""}, 0, 5},
        {"1049 starts empty each time", 2, 10, "\x1b[?1049hA\x1b[?1049l\x1b[?1049h", {"", ""}},
        {"47 keeps the alternate screen", 2, 10, "\x1b[?47hA\x1b[?47l\x1b[?47h", {"A", ""}},
        {"1047 clears it on leaving", 2, 10, "\x1b[?1047hA\x1b[?1047l\x1b[?1047h", {"", ""}},
        {"a reset returns to the main screen",
         2,
         10,
         "m\x1b[?1049hA\x1b"
         "c",
         {"", ""}},
    });
    // A resize while the alternate screen is shown keeps both screens and the saved cursor.
    TerminalEngine engine(4, 10, 100);
    engine.feed(QByteArray("1\r\n2\r\n3\r\n4\x1b[?1049h\x1b[4;1Halt"));
    engine.resize(2, 6);
    EXPECT_TRUE(engine.altScreen());
    EXPECT_EQ(engine.cursor().row, 1);
    engine.feed(QByteArray("\x1b[?1049l"));
    EXPECT_EQ(screenText(engine), (QStringList{"3", "4"}));
    EXPECT_EQ(engine.cursor().row, 1);
    EXPECT_EQ(engine.rowText(-1), "2");
}

TEST(TerminalEmulation, ResizeMovesRowsThroughTheScrollback) {
    TerminalEngine engine(5, 10, 100);
    engine.feed(QByteArray("a\r\nb\r\nc"));
    // Empty rows under the cursor go first.
    engine.resize(3, 10);
    EXPECT_EQ(screenText(engine), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(engine.scrollbackCount(), 0);
    // Then rows leave at the top, into the scroll-back, and the cursor stays on its text.
    engine.resize(2, 10);
    EXPECT_EQ(screenText(engine), (QStringList{"b", "c"}));
    EXPECT_EQ(engine.rowText(-1), "a");
    EXPECT_EQ(engine.cursor().row, 1);
    EXPECT_EQ(engine.linesPushed(), 1);
    // Narrower cuts rows (and a wide character cut in half); scroll-back lines keep their width.
    engine.feed(QStringLiteral("\r\n中文").toUtf8());
    engine.resize(2, 3);
    EXPECT_EQ(screenText(engine), (QStringList{"c", "中"}));
    EXPECT_EQ(engine.cell(1, 2).width, 1);
    EXPECT_EQ(engine.rowText(-1), "b");
    // Taller takes rows back from the scroll-back, oldest at the top.
    engine.resize(6, 10);
    EXPECT_EQ(screenText(engine), (QStringList{"a", "b", "c", "中", "", ""}));
    EXPECT_EQ(engine.scrollbackCount(), 0);
    EXPECT_EQ(engine.linesPushed(), 0);
    EXPECT_EQ(engine.cursor().row, 3);
    // Sizes are bounded.
    engine.resize(1 << 30, -5);
    EXPECT_EQ(engine.rows(), TerminalEngine::kMaxRows);
    EXPECT_EQ(engine.cols(), 1);
}

TEST(TerminalEmulation, ScrollbackKeepsWholeRowsAndDropsTheOldest) {
    TerminalEngine engine(3, 4, 3);
    for (int i = 0; i < 10; ++i) {
        engine.feed(QStringLiteral("%1\x1b[1;3%2mx\x1b[0m\u0301\r\n").arg(i).arg(i % 8).toUtf8());
    }
    EXPECT_EQ(engine.scrollbackCount(), 3);
    EXPECT_EQ(engine.linesPushed(), 8);
    EXPECT_EQ(engine.rowText(-3), QStringLiteral("5x\u0301"));
    EXPECT_EQ(engine.rowText(-1), QStringLiteral("7x\u0301"));
    EXPECT_EQ(engine.cell(-1, 1).foreground, xterm(15)) << "bold basic colour kept with the row";
    EXPECT_EQ(engine.rowText(0), QStringLiteral("8x\u0301"));
    // A program's own scroll region at the top of the screen also feeds the scroll-back; lines
    // scrolled inside a region lower down, deleted lines and the alternate screen do not.
    const int64_t pushed = engine.linesPushed();
    engine.feed(QByteArray("\x1b[2;3r\x1b[3;1H\n\n\x1b[r\x1b[H\x1b[M\x1b[?1049h\n\n\n\x1b[?1049l"));
    EXPECT_EQ(engine.linesPushed(), pushed);
    engine.feed(QByteArray("\x1b[1;2r\x1b[2;1H\n"));
    EXPECT_EQ(engine.linesPushed(), pushed + 1);
}

TEST(TerminalEmulation, ModesRepliesAndTitle) {
    TerminalEngine engine(5, 10);
    QByteArray sent;
    QStringList titles;
    int bells = 0;
    int modes = 0;
    engine.onOutput = [&](const QByteArray& bytes) { sent += bytes; };
    engine.onTitle = [&](const QString& title) { titles.append(title); };
    engine.onBell = [&] { ++bells; };
    engine.onModesChanged = [&] { ++modes; };
    engine.feed(QByteArray("\x1b[2;3r\x1b[?6h\x1b[2;2H\x1b[6n\x1b[5n\x1b[c\x1b[>c\x1b[?2004$p"));
    EXPECT_EQ(sent, "\x1b[2;2R\x1b[0n\x1b[?1;2c\x1b[>0;100;0c\x1b[?2004;2$y");
    engine.feed(QByteArray("\x1b]0;first\x07\x1b]2;second \xe2\x9c\x93\x1b\\\x07\x07"));
    EXPECT_EQ(titles, QStringList{QStringLiteral("second ✓")}) << "the last title of a chunk";
    EXPECT_EQ(bells, 1) << "bells of one chunk ring once";
    engine.feed(QByteArray("\x1b]2;split"));
    engine.feed(QByteArray(" title\x1b"));
    engine.feed(QByteArray("\\"));
    EXPECT_EQ(engine.title(), "split title");
    modes = 0;
    engine.feed(QByteArray("\x1b[?25l\x1b[3 q\x1b[?1049h"));
    EXPECT_EQ(modes, 1);
    EXPECT_FALSE(engine.cursor().visible);
    EXPECT_EQ(engine.cursor().shape, TerminalEngine::CursorState::Shape::Underline);
    EXPECT_TRUE(engine.cursor().blinking);
    engine.feed(QByteArray("\x1b[?5h"));
    EXPECT_TRUE(engine.reverseVideo());
    // Focus reports only when asked for.
    sent.clear();
    engine.focusChanged(true);
    engine.feed(QByteArray("\x1b[?1004h"));
    engine.focusChanged(false);
    engine.focusChanged(true);
    EXPECT_EQ(sent, "\x1b[O\x1b[I");
}

// Inputs that crashed or hung the terminal library this engine replaced, and their relatives:
// each must leave a usable terminal behind.
TEST(TerminalEmulation, HostileOutputLeavesAWorkingTerminal) {
    const QByteArray semicolons(40, ';');
    QByteArray manyParams = "\x1b[";
    for (int i = 0; i < 100; ++i) {
        manyParams += QByteArray::number(i) + (i % 3 ? ";" : ":");
    }
    const std::vector<std::pair<const char*, QByteArray>> inputs = {
        {"more parameters than kept",
         "\x1b[" + semicolons + "m\x1b[" + semicolons + "H\x1b[?" + semicolons + "h"},
        {"parameters and sub-parameters", manyParams + "m" + manyParams + "H" + manyParams + "r"},
        {"huge values",
         "\x1b[99999999999999999999;99999999999999999999H\x1b[4294967297@\x1b[38;2;999;999;999m"},
        {"insert mode and the C1 CSI", "\x1b[4h\xc2\x9b"
                                       "1;2Habc\xc2\x9b"
                                       "4hxyz\xc2\x9b@\xc2\x9b"
                                       "99P"},
        {"C1 controls", "\xc2\x84\xc2\x85\xc2\x88\xc2\x8d\xc2\x90junk\xc2\x9c\xc2\x9d"
                        "2;t\xc2\x9c\xc2\x9e\xc2\x9f"},
        {"wide characters at every edge",
         "\x1b[?69h\x1b[3;4s\x1b[1;4H中文字\x1b[4h中\x1b[?7l中中中\x1b[@\x1b[P"},
        {"margins and edits outside them",
         "\x1b[?69h\x1b[5;3s\x1b[2;4s\x1b[1;8H\x1b[5P\x1b[5@\x1b[L\x1b[M\x1b[X\x1b[S\x1b[T"},
        {"region larger than the screen", "\x1b[5;500r\x1b[500;1H\n\n\x1b[L\x1b[3;2r\x1b[0;0r"},
        {"tiny inputs that repeat",
         "\x1b[99999b\x1b[99999I\x1b[99999Z\x1b[99999L\x1b[99999M\x1b[99999S\x1b[99999T"},
        {"strings never closed", "\x1bPqqqq\x1b]2;" + QByteArray(10000, 'x') + "\x1b_apc\x1b^pm\x1bXsos"},
        {"broken UTF-8", "\xc0\xaf\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80\xff\xfe\xc2\xe2\x82\xf0\x9f\x98"},
        {"escapes cut by controls", "\x1b[1\x18m\x1b[2\x1a;3H\x1b[\x1b[?\x1b]\x1b\x1b\x1bP\x1b\\"},
        {"alternate screen in a loop", "\x1b[?1049h\x1b[?1049h\x1b[?47l\x1b[?1049l\x1b[?1049l\x1b[?1048l\x1b"
                                       "8"},
    };
    for (const auto& [rows, cols] : std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {5, 7}, {24, 80}}) {
        for (const auto& [name, input] : inputs) {
            TerminalEngine engine(rows, cols, 50);
            engine.onOutput = [](const QByteArray&) {};
            for (int round = 0; round < 50; ++round) {
                engine.feed(input);
            }
            // Byte by byte too: every split point parses the same.
            for (char byte : input) {
                engine.feed(&byte, 1);
            }
            engine.resize(rows + 3, cols + 1);
            engine.feed(input);
            engine.resize(1, 1);
            engine.feed(input);
            engine.feed(QByteArray(
                "\x18\x1b\\\x0f\x1b[0m\x1b[?7h\x1b[4l\x1b[r\x1b[?69l\x1b(B\x1b[?1049l\x1b[2J\x1b[Ho"));
            EXPECT_EQ(engine.rowText(0), "o") << name << " at " << rows << "x" << cols;
            engine.resize(rows, cols + 2);
            engine.feed(QByteArray("\x1b[H\x1b[2Jok"));
            EXPECT_EQ(engine.rowText(0), "ok") << name << " at " << rows << "x" << cols;
        }
    }
}

TEST(TerminalEmulation, CommandStringsAreBounded) {
    TerminalEngine engine(2, 20);
    engine.feed(QByteArray("\x1b]2;short\x07"));
    // A title that never ends is kept to a bounded size and dropped, and the text after its end
    // is shown again.
    engine.feed("\x1b]2;" + QByteArray(1 << 20, 'x'));
    engine.feed(QByteArray("\x07visible"));
    EXPECT_EQ(engine.title(), "short");
    EXPECT_EQ(engine.rowText(0), "visible");
    // A device control string's text is not shown.
    engine.feed(QByteArray("\r\n\x1bP1$qm\x1b\\after"));
    EXPECT_EQ(engine.rowText(1), "after");
}

TEST(TerminalViewScrollback, SelectionAndSearchSpanTheScrollbackBoundary) {
    TerminalView view;
    view.resize(view.cellSize().width() * 40 + 40, view.cellSize().height() * 5 + 8);
    ASSERT_EQ(view.rows(), 5);
    QByteArray bytes;
    for (int i = 0; i < 12; ++i) {
        bytes += "row " + QByteArray::number(i) + "\r\n";
    }
    bytes += "last";
    view.feed(bytes);
    ASSERT_EQ(view.engine().rowText(-1), "row 7");
    ASSERT_EQ(view.engine().rowText(0), "row 8");
    view.setSelection(-1, 2, 0, 3);
    EXPECT_EQ(view.selectedText(), "w 7\nrow");
    view.feed(QByteArray("\r\nmore\r\n"));
    EXPECT_EQ(view.selectedText(), "w 7\nrow") << "the selection stays with its text";
    ASSERT_TRUE(view.find(QStringLiteral("row 8"), true));
    EXPECT_LT(view.currentMatch()->row, 0) << "row 8 has moved into the scroll-back";
    EXPECT_EQ(view.engine().rowText(view.currentMatch()->row), "row 8");
    ASSERT_TRUE(view.find(QStringLiteral("row 0"), true));
    EXPECT_EQ(view.engine().rowText(view.currentMatch()->row), "row 0");
    EXPECT_EQ(view.currentMatch()->row, -view.engine().scrollbackCount());
}
