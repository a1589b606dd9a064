#include "DisplayRelay.h"
#include "HelperRecord.h"
#include "InputFixture.h"
#include "InputRecorder.h"
#include "RealProgram.h"
#include "WindowManager.h"
#include "XConnection.h"

#include <QTest>
#include <gtest/gtest.h>

#include <X11/Xlib.h>

using vldtest::carried;
using vldtest::DisplayRelay;
using vldtest::expectTypedAndRead;
using vldtest::han;
using vldtest::keymapHas;
using vldtest::readsAs;
using vldtest::RealProgram;
using vldtest::typed;
using vldtest::unicodeSymbol;
using vldtest::WindowManager;

namespace {

// Real programs that take no pings, typed into while what they show, or whether they still have the
// keyboard, changes under the text. The recorder covers the screen beneath them: keys that reach no
// program of the test's reach it.
struct TextWhileProgramsChange : vldtest::InputFixture {
    void typesInto(RealProgram& program, const QString& text) {
        expectTypedAndRead(call({{"op", "text"}, {"text", text}}), text,
                           [&](int timeoutMs) { return program.take(text.size(), timeoutMs); });
    }
};

// The reply to a text that stopped because the keys would go to another program than it began in.
::testing::AssertionResult stoppedAsTheFocusLeft(const QJsonObject& reply, qsizetype length) {
    return vldtest::stoppedShort(reply, length, "The focus left the program the text began in");
}

} // namespace

// Programs that show where the typing is, or how much was typed, and redraw that at once with each
// key (a status line along the bottom, a count in the bottom right corner), some with a key handler
// that takes a while besides. Each redrawing comes before the program has read the keys after it:
// every character still reads right.
TEST_F(TextWhileProgramsChange, TextReadsRightInAProgramThatRedrawsItsEdgeWithEachKey) {
    const struct {
        const char* shows;
        const char* before;
        const char* onKey;
    } rows[] = {
        {"a status line along its bottom, with a slow key handler",
         "label .s -anchor w; pack .s -side bottom -fill x",
         ".s configure -text \"[incr ::typed] typed\"; update idletasks; after 30"},
        {"a count in its bottom right corner, with a slow key handler",
         "label .c -width 10; place .c -relx 1 -rely 1 -anchor se",
         ".c configure -text [incr ::typed]; update idletasks; after 30"},
        {"a status line along its bottom", "label .s -anchor w; pack .s -side bottom -fill x",
         ".s configure -text \"[incr ::typed] typed\"; update idletasks"},
        {"a count in its bottom right corner", "label .c -width 10; place .c -relx 1 -rely 1 -anchor se",
         ".c configure -text [incr ::typed]; update idletasks"},
    };
    // The text needs keys lent again.
    const int length = carried(server.display()) + 40;
    char16_t first = 0x5000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shows);
        RealProgram::Options showing;
        showing.before = row.before;
        showing.onKey = row.onKey;
        RealProgram program(RealProgram::tk, server.display(), showing);
        ASSERT_TRUE(program.ready());
        // Characters no earlier row lent a key for.
        typesInto(program, han(length, first));
        first += 0x200;
    }
}

// The same program, clicked into a while after the last text: taking the keyboard, it redraws the
// ring that shows the focus, and the text around it, of its own accord but not its status line. The
// pixels it redrew are no sign of a clock of its own, and the status line, which keeps changing with
// each key, is never taken for an answer alone.
TEST_F(TextWhileProgramsChange, TextReadsRightInAProgramThatRedrawsItsEdgeWithEachKeyAsItTakesTheFocus) {
    RealProgram::Options showing;
    showing.before = "label .s -anchor w; pack .s -side bottom -fill x";
    showing.onKey = ".s configure -text \"[incr ::typed] typed\"; update idletasks";
    RealProgram program(RealProgram::tk, server.display(), showing);
    ASSERT_TRUE(program.ready());
    typesInto(program, han(100, 0x5000));
    QTest::qWait(1000); // a while after the text, as a person does: its redrawing is done
    recorder->focus();
    program.focus();
    typesInto(program, han(100, 0x5100));
}

// A terminal that closes while a text is typed into it (killed, or a shell's `exit` in a pasted
// script), or a click into another program meanwhile: the rest of the text must not go to whatever
// has the keyboard then. At most a few characters reach it, and the reply says how far the text got.
TEST_F(TextWhileProgramsChange, TextStopsWhenItsProgramClosesOrTheFocusMovesToAnotherProgram) {
    const struct {
        const char* what;
        qsizetype readFirst; // characters the terminal reads before it goes
        bool closes;         // or the focus moves to the recorder
    } rows[] = {
        {"the terminal closes early in the text", 50, true},
        {"the terminal closes later in the text", 200, true},
        {"the focus moves early in the text", 50, false},
        {"the focus moves later in the text", 200, false},
    };
    char16_t first = 0x5000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RealProgram terminal(RealProgram::xterm, server.display());
        ASSERT_TRUE(terminal.ready());
        recorder->drain();
        // Lines, as of a pasted script: the terminal passes on what it read a line at a time. Long
        // enough to be under way still once the terminal has read the first of it.
        QString text;
        for (int line = 0; line < 300; ++line) {
            text += han(9, static_cast<char16_t>(first + 9 * line)) + "\n";
        }
        first += 0xC00;
        helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
        QString read = terminal.take(row.readFirst);
        ASSERT_GE(read.size(), row.readFirst);
        if (row.closes) {
            ASSERT_TRUE(terminal.close());
        } else {
            recorder->focus();
        }
        EXPECT_TRUE(stoppedAsTheFocusLeft(helper->reply("t"), text.size()));
        if (!row.closes) {
            terminal.waitUntilIdle();
        }
        read += terminal.take(0, 0);
        EXPECT_TRUE(text.startsWith(read)) << readsAs(read, text.left(read.size())).message();
        const QString elsewhere = typed(recorder->drain());
        EXPECT_LT(elsewhere.size(), 20) << "characters that reached the program under the terminal";
    }
}

// A terminal killed at any moment of a paste, with a Tk text beneath it that gets the keys once the
// terminal's window is gone: not one character of the text reaches the Tk, and the reply counts at
// least what the terminal read. The kill comes on the clock, as a person's does, whatever the helper
// is doing then. Off for now: the server may end a client it finds gone as it writes to it while this
// helper holds it, and a round of keys then reaches the Tk in about one run in six.
TEST_F(TextWhileProgramsChange, DISABLED_NoKeyOfATextReachesTheProgramBeneathAWindowThatCloses) {
    const std::unique_ptr<vld::XConnection> x =
        vld::XConnection::open(server.display().toLatin1().constData());
    const QString text = han(1000);
    for (const int killAfterMs : {10, 40, 70, 100, 130, 160, 200, 250, 300}) {
        SCOPED_TRACE(killAfterMs);
        RealProgram beneath(RealProgram::tk, server.display());
        ASSERT_TRUE(beneath.ready());
        RealProgram terminal(RealProgram::xterm, server.display());
        ASSERT_TRUE(terminal.ready());
        // Over both windows: once the terminal's is gone the keys go to the Tk beneath.
        XWarpPointer(x->display(), None, x->root(), 0, 0, 0, 0, 20, 20);
        XSync(x->display(), False);
        helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
        QTest::qWait(killAfterMs);
        ASSERT_TRUE(terminal.close());
        const QJsonObject reply = helper->reply("t");
        const std::optional<qsizetype> said =
            vldtest::typedBeforeStop(reply, text.size(), "The focus left the program the text began in");
        beneath.waitUntilIdle();
        const QString intoBeneath = beneath.take(0, 0);
        const QString read = terminal.take(0, 0);
        if (reply.value("ok").toBool() && read.isEmpty() && intoBeneath == text) {
            continue; // the text began only once the terminal had gone: the Tk had the keys then
        }
        EXPECT_EQ(intoBeneath, QString()) << "characters that reached the program beneath";
        EXPECT_TRUE(text.startsWith(read)) << readsAs(read, text.left(read.size())).message();
        if (said) {
            EXPECT_LE(read.size(), *said) << "the terminal read more than the reply says was typed";
        } else {
            EXPECT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
        }
    }
}

// A dialog of the program typed into takes the keyboard in the middle of a text, as one does that
// opens on a key: it is the same program, and the rest of the text goes on into the dialog.
TEST_F(TextWhileProgramsChange, TextGoesOnWhenTheFocusMovesToADialogOfTheSameProgram) {
    RealProgram::Options dialog;
    // The dialog's text writes what it reads to the same file ("%%" is a binding's own "%").
    dialog.onKey = "if {[incr ::keys] == 30} {toplevel .d; text .d.t -width 30 -height 5; pack .d.t; "
                   "bind .d.t <Key> {+puts -nonewline $out %%A; flush $out}; focus -force .d.t}";
    RealProgram program(RealProgram::tk, server.display(), dialog);
    ASSERT_TRUE(program.ready());
    typesInto(program, han(100, 0x5000));
    // The dialog has the keyboard: a top-level window of its own. Tk hands it the server's focus once
    // it sees the dialog mapped, which may come after it has taken the keys to it.
    const std::unique_ptr<vld::XConnection> x =
        vld::XConnection::open(server.display().toLatin1().constData());
    Window focus = None;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            int revert = 0;
            XGetInputFocus(x->display(), &focus, &revert);
            return focus != program.windowId() && focus > static_cast<Window>(PointerRoot);
        },
        10000))
        << "the focus is on " << focus << ", the program's window is " << program.windowId();
}

// xedit draws its text but never what it is asked to redraw of its corners, and takes no pings: a
// program that cannot tell when it has read its keys. Freshly started, it sits waiting for them with
// nothing unread, so its first text that needs keys lent again goes through as well as later ones.
// (Latin-1 letters the keyboard lacks: xedit reads no Han. A text into another program has lent every
// place but 20 before.)
TEST_F(TextWhileProgramsChange, TextIntoAFreshlyStartedProgramThatNeverAnswersAnExposure) {
    const QString before = han(carried(server.display()) - 20);
    ok({{"op", "text"}, {"text", before}});
    EXPECT_EQ(typed(recorder->takeTyped(before.size())).toStdString(), before.toStdString());
    RealProgram editor(RealProgram::xedit, server.display());
    ASSERT_TRUE(editor.ready());
    QString text;
    for (char16_t letter = 0xc0; text.size() < 40; ++letter) {
        text += QChar(letter); // À, Á, Â...
    }
    expectTypedAndRead(call({{"op", "text"}, {"text", text}}), text, [&](int timeoutMs) {
        // Saved as a person does, with Ctrl+X, Ctrl+S: the file then holds what it read.
        call(key(59, true));              // Control
        for (const int letter : {7, 1}) { // x, s
            call(key(letter, true));
            call(key(letter, false));
        }
        call(key(59, false));
        return editor.take(text.size(), timeoutMs);
    });
}

// Switched to another desktop and back, a program's window is shown anew, and the program redraws
// all of it at once, as it does when asked. That drawing is no sign of a clock or a cursor of its
// own: the next text asks it, as before the switch, and does not guess by time. A program over the
// network, stopped for longer than a guess would wait, reads every character of a text that needs
// keys again.
TEST_F(TextWhileProgramsChange, TextAfterADesktopSwitchReadsRightInAProgramOverTheNetwork) {
    const WindowManager manager(server.display());
    ASSERT_TRUE(manager.ready());
    const std::unique_ptr<vld::XConnection> x =
        vld::XConnection::open(server.display().toLatin1().constData());
    DisplayRelay relay(server.display());
    ASSERT_TRUE(relay.started());
    RealProgram::Options overTcp;
    overTcp.connectTo = relay.display();
    RealProgram program(RealProgram::xterm, server.display(), overTcp);
    ASSERT_TRUE(program.ready());
    const int round = carried(server.display());
    typesInto(program, han(30, 0x5000) + "\n");

    QTest::qWait(1000); // switched a while after the text, as a person does: its redrawing is done
    auto shown = [&] {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(x->display(), program.windowId(), &attributes) &&
               attributes.map_state == IsViewable;
    };
    for (const char* direction : {"next", "previous"}) {
        ok({{"op", "space"}, {"direction", direction}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown() == (QString(direction) == "previous"); }, 10000));
    }
    program.focus();
    program.waitUntilIdle(); // it has drawn its window again

    const QString late = han(2 * round, 0x6000) + "\n";
    program.pause();
    helper->send({{"id", "late"}, {"op", "text"}, {"text", late}});
    // The text waits for the program once the helper's record lists a question to it: before its keys,
    // where the first text's may still be unread, or after its first round.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const std::vector<vld::HelperRecord::Entry> records = vld::HelperRecord(*x).others();
            return std::any_of(records.begin(), records.end(), [](const vld::HelperRecord::Entry& entry) {
                return !entry.state.asked.empty();
            });
        },
        30000));
    QTest::qWait(1500); // longer than any guess of when it reads
    program.resume();
    expectTypedAndRead(helper->reply("late"), late,
                       [&](int timeoutMs) { return program.take(late.size(), timeoutMs); });
}
