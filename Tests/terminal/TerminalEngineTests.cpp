#include "platform/terminal/TerminalEngine.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>

using vl::TerminalEngine;

namespace {

// An engine whose output (the bytes meant for the program) is collected.
struct Recorder {
    TerminalEngine engine;
    QByteArray sent;
    int chunks = 0;
    Recorder(int rows = 5, int cols = 20, int scrollback = 100) : engine(rows, cols, scrollback) {
        engine.onOutput = [this](const QByteArray& bytes) {
            sent += bytes;
            ++chunks;
        };
    }
    QByteArray take() {
        chunks = 0;
        return std::exchange(sent, QByteArray());
    }
    QByteArray key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {}) {
        take();
        engine.keyPress(key, modifiers, text);
        EXPECT_LE(chunks, 1) << "one key must leave in one piece";
        return take();
    }
};

QColor xterm(int index) {
    return QColor(TerminalEngine::xtermColor(index));
}

} // namespace

TEST(TerminalEngine, AppliesColoursAndAttributes) {
    Recorder r;
    r.engine.feed(QByteArray("\x1b[31mA\x1b[0m\x1b[38;5;196mB\x1b[38;2;1;2;3;48;2;4;5;6mC\x1b[0m"
                             "\x1b[1;3;4;7;9mD\x1b[0mE\x1b[94mF"));
    const auto a = r.engine.cell(0, 0);
    EXPECT_EQ(a.text, "A");
    EXPECT_EQ(a.foreground, xterm(1));
    EXPECT_EQ(a.background, r.engine.defaultBackground());
    EXPECT_EQ(r.engine.cell(0, 1).foreground, QColor(0xff, 0, 0));
    EXPECT_EQ(r.engine.cell(0, 2).foreground, QColor(1, 2, 3));
    EXPECT_EQ(r.engine.cell(0, 2).background, QColor(4, 5, 6));
    const auto d = r.engine.cell(0, 3);
    EXPECT_TRUE(d.bold && d.italic && d.underline && d.inverse && d.strike);
    const auto e = r.engine.cell(0, 4);
    EXPECT_FALSE(e.bold || e.italic || e.underline || e.inverse || e.strike);
    EXPECT_EQ(e.foreground, r.engine.defaultForeground());
    EXPECT_EQ(r.engine.cell(0, 5).foreground, xterm(12));
    r.engine.feed(QByteArray("\x1b[1;34mG\x1b[22mH"));
    EXPECT_EQ(r.engine.cell(0, 6).foreground, xterm(12)) << "bold basic colours are the bright ones";
    EXPECT_EQ(r.engine.cell(0, 7).foreground, xterm(4));

    // Cells keep the palette index, so a new palette or default colour reaches them.
    r.engine.setPaletteColor(1, QColor(10, 20, 30));
    r.engine.setDefaultColors(QColor(200, 200, 200), QColor(5, 5, 5));
    EXPECT_EQ(r.engine.cell(0, 0).foreground, QColor(10, 20, 30));
    EXPECT_EQ(r.engine.cell(0, 4).foreground, QColor(200, 200, 200));
    EXPECT_EQ(r.engine.cell(0, 4).background, QColor(5, 5, 5));
}

TEST(TerminalEngine, XtermPalette) {
    EXPECT_EQ(TerminalEngine::xtermColor(0), qRgb(0, 0, 0));
    EXPECT_EQ(TerminalEngine::xtermColor(9), qRgb(0xff, 0, 0));
    EXPECT_EQ(TerminalEngine::xtermColor(16), qRgb(0, 0, 0));
    EXPECT_EQ(TerminalEngine::xtermColor(21), qRgb(0, 0, 0xff));
    EXPECT_EQ(TerminalEngine::xtermColor(196), qRgb(0xff, 0, 0));
    EXPECT_EQ(TerminalEngine::xtermColor(231), qRgb(0xff, 0xff, 0xff));
    EXPECT_EQ(TerminalEngine::xtermColor(232), qRgb(8, 8, 8));
    EXPECT_EQ(TerminalEngine::xtermColor(255), qRgb(238, 238, 238));
}

TEST(TerminalEngine, CursorMotionAndErase) {
    Recorder r;
    r.engine.feed(QByteArray("one\r\ntwo\r\nthree"));
    EXPECT_EQ(r.engine.cursor().row, 2);
    EXPECT_EQ(r.engine.cursor().col, 5);
    r.engine.feed(QByteArray("\x1b[1;2Hx"));      // row 1 column 2, 1-based
    r.engine.feed(QByteArray("\x1b[3;3H\x1b[K")); // erase to the end of the line
    EXPECT_EQ(r.engine.rowText(0), "oxe");
    EXPECT_EQ(r.engine.rowText(1), "two");
    EXPECT_EQ(r.engine.rowText(2), "th");
    r.engine.feed(QByteArray("\x1b[2J"));
    for (int row = 0; row < r.engine.rows(); ++row) {
        EXPECT_EQ(r.engine.rowText(row), "");
    }
    r.engine.feed(QByteArray("\x1b[?25l"));
    EXPECT_FALSE(r.engine.cursor().visible);
    r.engine.feed(QByteArray("\x1b[6 q"));
    EXPECT_EQ(r.engine.cursor().shape, TerminalEngine::CursorState::Shape::Bar);
}

TEST(TerminalEngine, AlternateScreenKeepsThePrimaryScreenAndItsScrollback) {
    Recorder r(3, 20);
    r.engine.feed(QByteArray("a\r\nb\r\nc\r\nd"));
    const int scrollback = r.engine.scrollbackCount();
    r.engine.feed(QByteArray("\x1b[?1049h"));
    EXPECT_TRUE(r.engine.altScreen());
    EXPECT_EQ(r.engine.rowText(0), "");
    r.engine.feed(QByteArray("full screen\r\n1\r\n2\r\n3\r\n4"));
    EXPECT_EQ(r.engine.scrollbackCount(), scrollback) << "the alternate screen has no scroll-back";
    r.engine.feed(QByteArray("\x1b[?1049l"));
    EXPECT_FALSE(r.engine.altScreen());
    EXPECT_EQ(r.engine.rowText(0), "b");
    EXPECT_EQ(r.engine.rowText(2), "d");
}

TEST(TerminalEngine, ScrollbackIsBoundedAndKeepsAttributes) {
    Recorder r(3, 10, 5);
    for (int i = 0; i < 12; ++i) {
        r.engine.feed(QStringLiteral("\x1b[32mline %1\x1b[0m\r\n").arg(i).toUtf8());
    }
    // 12 lines and the empty line of the cursor: 10 left the screen, the newest 5 are kept.
    EXPECT_EQ(r.engine.linesPushed(), 10);
    EXPECT_EQ(r.engine.scrollbackCount(), 5);
    EXPECT_EQ(r.engine.rowText(-1), "line 9");
    EXPECT_EQ(r.engine.rowText(-5), "line 5");
    EXPECT_EQ(r.engine.rowText(0), "line 10");
    EXPECT_EQ(r.engine.cell(-1, 0).foreground, xterm(2));
    EXPECT_EQ(r.engine.cell(-6, 0).text, "") << "beyond the oldest line there is nothing";

    // A taller terminal takes lines back from the scroll-back.
    r.engine.resize(5, 10);
    EXPECT_EQ(r.engine.rowText(0), "line 8");
    EXPECT_EQ(r.engine.rowText(-1), "line 7");
    EXPECT_EQ(r.engine.cell(0, 0).foreground, xterm(2));
}

TEST(TerminalEngine, WideAndCombiningCharacters) {
    Recorder r;
    r.engine.feed(QStringLiteral("中a\u0065\u0301b").toUtf8());
    const auto wide = r.engine.cell(0, 0);
    EXPECT_EQ(wide.text, "中");
    EXPECT_EQ(wide.width, 2);
    EXPECT_EQ(r.engine.cell(0, 1).width, 0);
    EXPECT_EQ(r.engine.cell(0, 2).text, "a");
    EXPECT_EQ(r.engine.cell(0, 3).text, QStringLiteral("e\u0301"));
    EXPECT_EQ(r.engine.cell(0, 4).text, "b");
    std::vector<int> columns;
    EXPECT_EQ(r.engine.rowText(0, &columns), QStringLiteral("中ae\u0301b"));
    EXPECT_EQ(columns, (std::vector<int>{0, 2, 3, 3, 4}));

    // Both survive the trip through the scroll-back and back.
    r.engine.feed(QByteArray("\r\n\r\n\r\n\r\n\r\n"));
    EXPECT_EQ(r.engine.rowText(-1), QStringLiteral("中ae\u0301b"));
    r.engine.resize(10, 20);
    EXPECT_EQ(r.engine.rowText(0), QStringLiteral("中ae\u0301b"));
    EXPECT_EQ(r.engine.cell(0, 0).width, 2);
}

TEST(TerminalEngine, DamageIsReportedOncePerFeed) {
    Recorder r(10, 20);
    int reports = 0;
    r.engine.onDamage = [&] { ++reports; };
    r.engine.takeDamage();
    r.engine.feed(QByteArray("\x1b[4;1Habc\x1b[6;1Hdef"));
    EXPECT_EQ(reports, 1);
    const auto [top, bottom] = r.engine.takeDamage();
    EXPECT_EQ(top, 0) << "the cursor left row 0";
    EXPECT_EQ(bottom, 6);
    EXPECT_FALSE(r.engine.hasDamage());
}

TEST(TerminalEngine, CursorKeysFollowTheApplicationCursorMode) {
    Recorder r;
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        QByteArray normal;
        QByteArray application;
    };
    const Case cases[] = {
        {Qt::Key_Up, Qt::NoModifier, "\x1b[A", "\x1bOA"},
        {Qt::Key_Down, Qt::NoModifier, "\x1b[B", "\x1bOB"},
        {Qt::Key_Right, Qt::NoModifier, "\x1b[C", "\x1bOC"},
        {Qt::Key_Left, Qt::NoModifier, "\x1b[D", "\x1bOD"},
        {Qt::Key_Up, Qt::ControlModifier, "\x1b[1;5A", "\x1b[1;5A"},
        {Qt::Key_Left, Qt::ShiftModifier, "\x1b[1;2D", "\x1b[1;2D"},
        {Qt::Key_Right, Qt::AltModifier, "\x1b[1;3C", "\x1b[1;3C"},
        {Qt::Key_Home, Qt::NoModifier, "\x1b[H", "\x1bOH"},
        {Qt::Key_End, Qt::NoModifier, "\x1b[F", "\x1bOF"},
        {Qt::Key_PageUp, Qt::NoModifier, "\x1b[5~", "\x1b[5~"},
        {Qt::Key_Delete, Qt::NoModifier, "\x1b[3~", "\x1b[3~"},
        {Qt::Key_F1, Qt::NoModifier, "\x1bOP", "\x1bOP"},
        {Qt::Key_F5, Qt::NoModifier, "\x1b[15~", "\x1b[15~"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(r.key(c.key, c.modifiers), c.normal) << c.key;
    }
    r.engine.feed(QByteArray("\x1b[?1h"));
    for (const Case& c : cases) {
        EXPECT_EQ(r.key(c.key, c.modifiers), c.application) << c.key;
    }
    r.engine.feed(QByteArray("\x1b[?1l"));
    EXPECT_EQ(r.key(Qt::Key_Up), "\x1b[A");
}

TEST(TerminalEngine, TextCtrlAltAndEnterForms) {
    Recorder r;
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
        QByteArray expected;
    };
    const Case cases[] = {
        {Qt::Key_A, Qt::NoModifier, "a", "a"},
        {Qt::Key_A, Qt::ShiftModifier, "A", "A"},
        {Qt::Key_unknown, Qt::NoModifier, QStringLiteral("é"), "\xc3\xa9"},
        {Qt::Key_C, Qt::ControlModifier, "\x03", "\x03"},
        {Qt::Key_C, Qt::ControlModifier, "", "\x03"},
        {Qt::Key_D, Qt::ControlModifier, "\x04", "\x04"},
        {Qt::Key_I, Qt::ControlModifier, "\t", "\t"},
        {Qt::Key_M, Qt::ControlModifier, "\r", "\r"},
        {Qt::Key_BracketLeft, Qt::ControlModifier, "\x1b", "\x1b"},
        {Qt::Key_Space, Qt::ControlModifier, "", QByteArray(1, '\0')},
        {Qt::Key_Backslash, Qt::ControlModifier, "\x1c", "\x1c"},
        {Qt::Key_Underscore, Qt::ControlModifier | Qt::ShiftModifier, "", "\x1f"},
        {Qt::Key_X, Qt::AltModifier, "x", "\x1bx"},
        {Qt::Key_Period, Qt::AltModifier, ".", "\x1b."},
        {Qt::Key_A, Qt::ControlModifier | Qt::AltModifier, "", "\x1b\x01"},
        {Qt::Key_Return, Qt::NoModifier, "\r", "\r"},
        {Qt::Key_Enter, Qt::KeypadModifier, "\r", "\r"},
        {Qt::Key_Enter, Qt::KeypadModifier | Qt::ShiftModifier, "\r", "\x1b[13;2u"},
        {Qt::Key_Return, Qt::AltModifier, "\r", "\x1b\r"},
        {Qt::Key_Return, Qt::ShiftModifier, "\r", "\x1b[13;2u"},
        {Qt::Key_Return, Qt::ControlModifier, "\r", "\x1b[13;5u"},
        {Qt::Key_Tab, Qt::NoModifier, "\t", "\t"},
        {Qt::Key_Backtab, Qt::ShiftModifier, "", "\x1b[Z"},
        {Qt::Key_Backspace, Qt::NoModifier, "\x08", "\x7f"},
        {Qt::Key_Backspace, Qt::ControlModifier, "", "\x08"},
        {Qt::Key_Backspace, Qt::AltModifier, "", "\x1b\x7f"},
        {Qt::Key_Escape, Qt::NoModifier, "\x1b", "\x1b"},
        {Qt::Key_5, Qt::KeypadModifier, "5", "5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(r.key(c.key, c.modifiers, c.text), c.expected) << c.key << " " << int(c.modifiers);
    }
    EXPECT_EQ(r.key(Qt::Key_Shift, Qt::ShiftModifier), "") << "a modifier alone sends nothing";

    // The keypad in application mode.
    r.engine.feed(QByteArray("\x1b="));
    EXPECT_EQ(r.key(Qt::Key_Enter, Qt::KeypadModifier, "\r"), "\x1bOM");
    EXPECT_EQ(r.key(Qt::Key_5, Qt::KeypadModifier, "5"), "\x1bOu");
    EXPECT_EQ(r.key(Qt::Key_Return, Qt::NoModifier, "\r"), "\r");
    // Line-feed mode turns Enter into CR LF.
    r.engine.feed(QByteArray("\x1b>\x1b[20h"));
    EXPECT_EQ(r.key(Qt::Key_Return, Qt::NoModifier, "\r"), "\r\n");
}

TEST(TerminalEngine, MouseReportsOnlyWhileTheProgramTracks) {
    Recorder r(10, 40);
    EXPECT_EQ(r.engine.mouseMode(), TerminalEngine::MouseMode::Off);
    r.engine.mouseMove(2, 3, Qt::NoModifier);
    r.engine.mouseButton(1, true, Qt::NoModifier);
    r.engine.mouseButton(1, false, Qt::NoModifier);
    EXPECT_EQ(r.take(), "");

    r.engine.feed(QByteArray("\x1b[?1000h"));
    EXPECT_EQ(r.engine.mouseMode(), TerminalEngine::MouseMode::Click);
    r.engine.mouseMove(2, 3, Qt::NoModifier);
    r.engine.mouseButton(1, true, Qt::NoModifier);
    // X10 form: button 0, column 4 and row 3 (1-based) offset by 32.
    EXPECT_EQ(r.take(), QByteArray("\x1b[M") + char(32 + 0) + char(32 + 4) + char(32 + 3));
    r.engine.mouseButton(1, false, Qt::NoModifier);
    EXPECT_EQ(r.take(), QByteArray("\x1b[M") + char(32 + 3) + char(32 + 4) + char(32 + 3));

    r.engine.feed(QByteArray("\x1b[?1006h\x1b[?1002h"));
    EXPECT_EQ(r.engine.mouseMode(), TerminalEngine::MouseMode::Drag);
    r.engine.mouseButton(1, true, Qt::NoModifier);
    r.engine.mouseMove(5, 9, Qt::NoModifier);
    r.engine.mouseButton(1, false, Qt::NoModifier);
    EXPECT_EQ(r.take(), "\x1b[<0;4;3M\x1b[<32;10;6M\x1b[<0;10;6m");
    r.engine.mouseButton(4, true, Qt::NoModifier);
    EXPECT_EQ(r.take(), "\x1b[<64;10;6M");

    r.engine.feed(QByteArray("\x1b[?1002l\x1b[?1000l"));
    EXPECT_EQ(r.engine.mouseMode(), TerminalEngine::MouseMode::Off);
    r.engine.mouseButton(1, true, Qt::NoModifier);
    r.engine.mouseButton(1, false, Qt::NoModifier);
    EXPECT_EQ(r.take(), "");

    // A full or soft reset ends tracking, also when it arrives split across feeds; tracking
    // asked for after the reset in the same feed stays on.
    r.engine.feed(QByteArray("\x1b[?1003h"));
    EXPECT_EQ(r.engine.mouseMode(), TerminalEngine::MouseMode::Move);
    r.engine.feed(QByteArray("text\x1b"));
    r.engine.feed(QByteArray("c"));
    EXPECT_EQ(r.engine.mouseMode(), TerminalEngine::MouseMode::Off);
    r.engine.feed(QByteArray("\x1b[?1000h\x1b[!"));
    r.engine.feed(QByteArray("p\x1b[?1002h"));
    EXPECT_EQ(r.engine.mouseMode(), TerminalEngine::MouseMode::Drag);
    r.engine.feed(QByteArray("\x1b[!p"));
    EXPECT_EQ(r.engine.mouseMode(), TerminalEngine::MouseMode::Off);
    r.engine.mouseMove(1, 1, Qt::NoModifier);
    r.engine.mouseButton(1, true, Qt::NoModifier);
    EXPECT_EQ(r.take(), "");
}

TEST(TerminalEngine, BracketedPasteOnlyWhileEnabled) {
    Recorder r;
    EXPECT_FALSE(r.engine.bracketedPasteMode());
    r.engine.paste(QStringLiteral("one\ntwo\r\nthree"));
    EXPECT_EQ(r.take(), "one\rtwo\rthree");
    EXPECT_EQ(r.chunks, 0);

    r.engine.feed(QByteArray("\x1b[?2004h"));
    EXPECT_TRUE(r.engine.bracketedPasteMode());
    EXPECT_EQ(r.sent, "") << "asking for the mode sends nothing";
    r.engine.paste(QStringLiteral("ls\n"));
    EXPECT_EQ(r.chunks, 1);
    EXPECT_EQ(r.take(), "\x1b[200~ls\r\x1b[201~");
    // Pasted text cannot close the paste early and run the rest as typed keys.
    r.engine.paste(QStringLiteral("a\x1b[201~rm -rf ~\n"));
    EXPECT_EQ(r.take(), "\x1b[200~a[201~rm -rf ~\r\x1b[201~");

    r.engine.feed(QByteArray("\x1b[?2004l"));
    EXPECT_FALSE(r.engine.bracketedPasteMode());
    r.engine.paste(QStringLiteral("x"));
    EXPECT_EQ(r.take(), "x");
}

// Pasted text built from random pieces of the end marker (and the 8-bit CSI, and line ends) must
// never hold an end marker in any form once it is a paste, nor a line feed.
TEST(TerminalEngine, NoPasteCanEndItselfEarly) {
    const QStringList pieces = {
        QStringLiteral("\x1b"), QStringLiteral("["),  QStringLiteral("20"),        QStringLiteral("201"),
        QStringLiteral("1~"),   QStringLiteral("~"),  QStringLiteral("\x1b[201~"), QStringLiteral("\x1b[20"),
        QString(QChar(0x9b)),   QStringLiteral("\r"), QStringLiteral("\n"),        QStringLiteral("ls ")};
    QRandomGenerator random(46);
    for (int round = 0; round < 3000; ++round) {
        QString text;
        for (int i = random.bounded(1, 16); i > 0; --i) {
            text.insert(random.bounded(int(text.size()) + 1), pieces.at(random.bounded(int(pieces.size()))));
        }
        for (const bool bracketed : {true, false}) {
            QByteArray bytes = TerminalEngine::pasteBytes(text, bracketed);
            if (bracketed) {
                ASSERT_TRUE(bytes.startsWith("\x1b[200~") && bytes.endsWith("\x1b[201~"));
                bytes = bytes.mid(6, bytes.size() - 12);
            }
            ASSERT_FALSE(bytes.contains('\x1b') || bytes.contains("\xc2\x9b") || bytes.contains('\n'))
                << "pasted " << text.toStdString() << " as " << bytes.toStdString();
        }
    }
    // A marker put together around a removed one stays harmless.
    Recorder r;
    r.engine.feed(QByteArray("\x1b[?2004h"));
    r.engine.paste(QStringLiteral("\x1b[20\x1b[201~1~x"));
    EXPECT_EQ(r.take(), "\x1b[200~[20[201~1~x\x1b[201~");
    // Text without ESC is sent as it is, line ends aside.
    EXPECT_EQ(TerminalEngine::pasteBytes(QStringLiteral("a[201~\r\n图\rb\n"), false), "a[201~\r图\rb\r");
}

TEST(TerminalEngine, AnswersStatusRequestsAndResetsToInitialState) {
    Recorder r;
    r.engine.feed(QByteArray("ab\x1b[6n"));
    EXPECT_EQ(r.take(), "\x1b[1;3R");
    r.engine.feed(QByteArray("\x1b]2;my title\x07\x1b[?1000h\x1b[?2004h\r\n\r\n\r\n\r\n\r\n\r\n"));
    EXPECT_EQ(r.engine.title(), "my title");
    ASSERT_GT(r.engine.scrollbackCount(), 0);
    r.engine.reset();
    EXPECT_EQ(r.engine.scrollbackCount(), 0);
    EXPECT_EQ(r.engine.rowText(0), "");
    EXPECT_EQ(r.engine.mouseMode(), TerminalEngine::MouseMode::Off);
    EXPECT_FALSE(r.engine.bracketedPasteMode());
    EXPECT_EQ(r.engine.cursor().row, 0);
}
