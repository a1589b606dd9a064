#include "InputFixture.h"
#include "RealProgram.h"
#include "XConnection.h"

#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <optional>

using vldtest::expectTypedAndRead;
using vldtest::han;
using vldtest::keyboard;
using vldtest::keymap;
using vldtest::KeymapChanges;
using vldtest::readsAs;
using vldtest::readThrough;
using vldtest::RealProgram;
using vldtest::stoppedShort;
using vldtest::typed;

namespace {

// Texts into real programs where which program gets the keys is X's to say: the focus window, or the
// window under the pointer where that lies inside it or where the focus is on the root. The recorder
// covers the screen beneath the programs.
struct TextReachesItsProgram : vldtest::InputFixture {
    std::unique_ptr<vld::XConnection> x = vld::XConnection::open(server.display().toLatin1().constData());

    void typesInto(RealProgram& program, const QString& text) {
        expectTypedAndRead(call({{"op", "text"}, {"text", text}}), text,
                           [&](int timeoutMs) { return program.take(text.size(), timeoutMs); });
    }
    void setFocus(unsigned long window) {
        XSetInputFocus(x->display(), window, RevertToPointerRoot, CurrentTime);
        XSync(x->display(), False);
    }
    // Moves the pointer to the middle of `window`.
    void pointAt(unsigned long window) {
        XWindowAttributes attributes{};
        ASSERT_TRUE(XGetWindowAttributes(x->display(), window, &attributes));
        XWarpPointer(x->display(), None, window, 0, 0, 0, 0, attributes.width / 2, attributes.height / 2);
        XSync(x->display(), False);
    }
    // The helper is replaced by a new one, which knows nothing of the programs typed into before.
    void restartHelper() {
        ASSERT_EQ(helper->finish(), 0);
        EXPECT_TRUE(vldtest::keyboardAsFound(server.display(), keymapAsFound));
        helper = std::make_unique<vldtest::HelperProcess>(server.display());
    }
};

} // namespace

// A spare key carries a character on each level of each of the keyboard's groups, and a text's
// characters are all put on keys at once, before its first key: a text of many different characters
// needs few keymap changes, whatever the program and however it shows it read its keys.
TEST_F(TextReachesItsProgram, ATextOfManyDifferentCharactersChangesTheKeymapRarely) {
    const struct {
        const char* program;
        RealProgram::Kind kind;
        QStringList arguments;
        int characters;
        int changesAtMost;
    } rows[] = {
        {"xterm", RealProgram::xterm, {}, 150, 2},
        {"Tk", RealProgram::tk, {}, 150, 2},
        {"xterm with a scroll bar on its right", RealProgram::xterm, {"-sb", "-rightbar"}, 100, 2},
        {"xterm, a long text", RealProgram::xterm, {}, 400, 8},
        {"Tk, a long text", RealProgram::tk, {}, 400, 8},
    };
    char16_t first = 0x5000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.program);
        RealProgram::Options options;
        options.arguments = row.arguments;
        RealProgram program(row.kind, server.display(), options);
        ASSERT_TRUE(program.ready());
        KeymapChanges changes(server.display());
        ASSERT_TRUE(changes.ready());
        const QString text = han(row.characters, first) + "\n";
        const QJsonObject reply = call({{"op", "text"}, {"text", text}});
        expectTypedAndRead(reply, text, [&](int timeoutMs) { return program.take(text.size(), timeoutMs); });
        // Those of the text; the groups beyond the keyboard's own go back after it, once it is read,
        // which may be before the reply is seen here.
        EXPECT_LE(changes.beforeLastKey(), row.changesAtMost);
        first += 0x200;
        // Gone before the next, which would otherwise find keys held for it until its windows go.
        EXPECT_TRUE(program.close());
    }
}

// A key handler that takes a while (a slow program, a loaded machine) leaves the keys after it unread
// for that long: every character still reads right, whether the helper has typed into the program
// before or not.
TEST_F(TextReachesItsProgram, TextReadsRightInAProgramWhoseKeyHandlerTakesLong) {
    char16_t first = 0x5000;
    for (const char* onKey : {"after 80", "after 150", "after 250"}) {
        SCOPED_TRACE(onKey);
        RealProgram::Options slow;
        slow.onKey = onKey;
        RealProgram program(RealProgram::tk, server.display(), slow);
        ASSERT_TRUE(program.ready());
        for (const char* helperIs : {"a fresh helper", "a later helper"}) {
            SCOPED_TRACE(helperIs);
            restartHelper();
            typesInto(program, han(60, first) + "\n");
            first += 60;
        }
    }
}

// A text of more characters than the spare keys carry into a program that takes long over each key:
// the keys it has still to read keep their symbols for as long as it takes, or the text stops and
// says how far it got. Never a wrong character.
TEST_F(TextReachesItsProgram, ALongTextIntoAProgramWhoseKeyHandlerTakesLongIsExactOrStopsHonestly) {
    RealProgram::Options slow;
    slow.onKey = "after 150";
    RealProgram program(RealProgram::tk, server.display(), slow);
    ASSERT_TRUE(program.ready());
    const QString text = han(vldtest::carried(server.display()) + 20, 0x5000);
    const QJsonObject reply = call({{"op", "text"}, {"text", text}});
    qsizetype typedThere = text.size();
    if (!reply.value("ok").toBool()) {
        const std::optional<qsizetype> honest =
            vldtest::typedBeforeStop(reply, text.size(), "The focused program is not responding");
        ASSERT_TRUE(honest) << reply.value("error").toString().toStdString();
        typedThere = *honest;
    }
    EXPECT_TRUE(readsAs(program.take(typedThere, 120000), text.left(typedThere)));
}

// Programs that draw as each key arrives, at once, before they read the keys after it: no drawing of
// theirs is a sign that they have read what was typed.
TEST_F(TextReachesItsProgram, TextReadsRightInAProgramThatRedrawsAsKeysArrive) {
    // "%%" is a binding's own "%".
    const QString recolour = "set c [lindex {white yellow cyan pink} [expr {[incr ::keys] %% 4}]]; "
                             ". configure -background $c; .t configure -background $c; update idletasks";
    const int beyondTheKeys = vldtest::carried(server.display()) + 60;
    const struct {
        const char* shows;
        QString before;
        QString onKey;
        int texts;
        int length;
    } rows[] = {
        {"its whole window in another colour with each key", "", recolour, 1, 100},
        {"a count in the bottom right corner of a text that fills its window and wraps",
         "pack configure .t -fill both -expand 1; .t configure -wrap char; "
         "label .c -width 6; place .c -relx 1 -rely 1 -anchor se",
         ".c configure -text [incr ::keys]; update idletasks", 3, 100},
        {"its whole window in another colour with each key, a text of more than the keys carry", "", recolour,
         1, beyondTheKeys},
        // Still reading its keys well after the first look at them: what it draws then is drawn with
        // them all the same.
        {"the same, a while over each key", "", recolour + "; after 8", 1, beyondTheKeys},
    };
    char16_t first = 0x5000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shows);
        RealProgram::Options showing;
        showing.before = row.before;
        showing.onKey = row.onKey;
        RealProgram program(RealProgram::tk, server.display(), showing);
        ASSERT_TRUE(program.ready());
        for (int text = 0; text < row.texts; ++text) {
            const QString sent = han(row.length, first);
            first += static_cast<char16_t>(row.length);
            // Exact; a text of more than the keys carry may stop, where it says, with every character
            // before right.
            const QJsonObject reply = call({{"op", "text"}, {"text", sent}});
            qsizetype typedThere = sent.size();
            if (!reply.value("ok").toBool()) {
                ASSERT_EQ(row.length, beyondTheKeys) << reply.value("error").toString().toStdString();
                ASSERT_TRUE(stoppedShort(reply, sent.size()));
                typedThere = *vldtest::typedBeforeStop(reply, sent.size());
            }
            EXPECT_TRUE(readsAs(program.take(typedThere), sent.left(typedThere)));
        }
    }
}

// A terminal put inside another program's window: the other program has the focus, but the pointer
// is over the terminal, so X sends the keys to the terminal. The terminal is the program that reads
// them: busy as the text begins, while the other program answers at once, it still reads every
// character.
TEST_F(TextReachesItsProgram, TextReadsRightInATerminalInsideAnotherProgramsWindow) {
    RealProgram::Options holding;
    holding.frame = true;
    RealProgram outer(RealProgram::tk, server.display(), holding);
    ASSERT_TRUE(outer.ready());
    RealProgram::Options inside;
    inside.into = outer.frame();
    RealProgram terminal(RealProgram::xterm, server.display(), inside);
    ASSERT_TRUE(terminal.ready());
    outer.focus();
    pointAt(terminal.windowId());
    const QString text = han(100, 0x5000) + "\n";
    // Stopped until the text is typed, or the keymap changed under keys it has still to read.
    expectTypedAndRead(textWhileStopped(terminal, text, 5000), text,
                       [&](int timeoutMs) { return terminal.take(text.size(), timeoutMs); });
    EXPECT_EQ(outer.take(0, 0).toStdString(), "") << "read by the program that has the focus";
}

// No window has the focus, or the root does: X sends the keys to the window under the pointer, here a
// terminal, which reads every character of a long text.
TEST_F(TextReachesItsProgram, TextReadsRightInTheTerminalUnderThePointerWhenNoWindowHasTheFocus) {
    const struct {
        const char* focus;
        unsigned long window;
    } rows[] = {
        {"PointerRoot", PointerRoot},
        {"the root window", x->root()},
    };
    char16_t first = 0x5000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.focus);
        RealProgram terminal(RealProgram::xterm, server.display());
        ASSERT_TRUE(terminal.ready());
        setFocus(row.window);
        pointAt(terminal.windowId());
        typesInto(terminal, han(400, first) + "\n");
        first += 400;
    }
}

// With the focus on the root, the terminal under the pointer closes in the middle of a text: the keys
// would go on to the terminal beneath it. The text stops there, and says how far it got.
TEST_F(TextReachesItsProgram, TextStopsWhenTheTerminalUnderThePointerCloses) {
    RealProgram beneath(RealProgram::xterm, server.display());
    ASSERT_TRUE(beneath.ready());
    RealProgram above(RealProgram::xterm, server.display()); // opened later, at the same place
    ASSERT_TRUE(above.ready());
    setFocus(PointerRoot);
    pointAt(above.windowId());
    QString text;
    for (int line = 0; line < 100; ++line) {
        text += han(9, static_cast<char16_t>(0x5000 + 9 * line)) + "\n";
    }
    helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
    QString read = above.take(50);
    ASSERT_GE(read.size(), 50);
    ASSERT_TRUE(above.close());
    EXPECT_TRUE(stoppedShort(helper->reply("t"), text.size()));
    // What the terminal beneath read of the text shows once a line of its own ends it.
    ok({{"op", "text"}, {"text", "end\n"}});
    const QString elsewhere = readThrough(beneath, "end\n");
    EXPECT_LT(elsewhere.size() - 4, 20) << "characters that reached the terminal beneath";
}

// Focus None: X sends keys to no window. The text says at once that it typed nothing, and nothing of it
// reaches the program given the focus afterwards.
TEST_F(TextReachesItsProgram, TextIntoNoFocusTypesNothing) {
    const QString text = han(50, 0x5000) + "\n";
    {
        SCOPED_TRACE("the recorder given the focus afterwards");
        recorder->drain();
        setFocus(None);
        EXPECT_TRUE(stoppedShort(call({{"op", "text"}, {"text", text}}), text.size(),
                                 "No window has the keyboard focus", 0));
        recorder->focus();
        ok({{"op", "text"}, {"text", "x"}});
        EXPECT_EQ(typed(recorder->takeTyped(1)).toStdString(), "x");
        EXPECT_EQ(typed(recorder->drain()).toStdString(), "");
    }
    {
        SCOPED_TRACE("a terminal given the focus afterwards");
        RealProgram terminal(RealProgram::xterm, server.display());
        ASSERT_TRUE(terminal.ready());
        setFocus(None);
        EXPECT_TRUE(stoppedShort(call({{"op", "text"}, {"text", text}}), text.size(),
                                 "No window has the keyboard focus", 0));
        terminal.focus();
        ok({{"op", "text"}, {"text", "x\n"}});
        EXPECT_EQ(readThrough(terminal, "x\n").toStdString(), "x\n");
    }
}

// A keyboard of two layouts with the second locked, and Caps Lock on, as the person at the machine
// left it. The text's characters are typed on groups of the spare keys, each press with its own group:
// after the text the locked group and the locks are as they were, and once the helper ends, the
// keymap is too (the fixture checks).
TEST_F(TextReachesItsProgram, TextLeavesTheKeyboardsGroupsAndLocksAsFound) {
    QProcess layouts;
    layouts.start("setxkbmap", {"-display", server.display(), "-layout", "us,ru"});
    ASSERT_TRUE(layouts.waitForFinished(10000));
    ASSERT_EQ(layouts.exitCode(), 0);
    keymapAsFound = keyboard(server.display());
    Display* dpy = x->display();
    XkbLockGroup(dpy, XkbUseCoreKbd, 1);
    XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, LockMask);
    XSync(dpy, False);
    XkbStateRec before{};
    XkbGetState(dpy, XkbUseCoreKbd, &before);
    ASSERT_EQ(before.locked_group, 1);
    recorder->drain();

    const QString text = han(150, 0x5000) + "\n";
    ok({{"op", "text"}, {"text", text}});
    EXPECT_TRUE(readsAs(typed(recorder->takeTyped(text.size())), text));
    XkbStateRec after{};
    XkbGetState(dpy, XkbUseCoreKbd, &after);
    EXPECT_EQ(after.locked_group, before.locked_group);
    EXPECT_EQ(after.group, before.group);
    EXPECT_EQ(after.locked_mods, before.locked_mods);
    EXPECT_EQ(after.mods, before.mods);

    XkbLockGroup(dpy, XkbUseCoreKbd, 0);
    XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, 0);
    XSync(dpy, False);
}
