#include "InputFixture.h"
#include "RealProgram.h"
#include "XConnection.h"

#include <QTest>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using vldtest::expectTypedAndRead;
using vldtest::han;
using vldtest::readsAs;
using vldtest::RealProgram;

namespace {

const QString heldElsewhere = QStringLiteral("A menu or another program holds the keyboard");

// A small window of the test's own that takes the keyboard, as a window switcher or a screen locker
// does: every key typed while it holds the keyboard goes to it.
class KeyboardGrabber {
public:
    explicit KeyboardGrabber(const QString& display)
        : x(vld::XConnection::open(display.toLatin1().constData())) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = KeyPressMask;
        window = XCreateWindow(x->display(), x->root(), 780, 0, 20, 20, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(x->display(), window);
        XSync(x->display(), False);
    }
    bool grab() {
        return XGrabKeyboard(x->display(), window, False, GrabModeAsync, GrabModeAsync, CurrentTime) ==
               GrabSuccess;
    }
    void letGo() {
        XUngrabKeyboard(x->display(), CurrentTime);
        XSync(x->display(), False);
    }
    // The key presses it got.
    int presses() {
        XSync(x->display(), False);
        for (XEvent event; XPending(x->display());) {
            XNextEvent(x->display(), &event);
            heard += event.type == KeyPress ? 1 : 0;
        }
        return heard;
    }

private:
    std::unique_ptr<vld::XConnection> x;
    unsigned long window = 0;
    int heard = 0;
};

struct TextWhileTheKeyboardIsHeld : vldtest::InputFixture {
    std::unique_ptr<vld::XConnection> x = vld::XConnection::open(server.display().toLatin1().constData());

    // Whether a client holds the keyboard: a grab stamped a day after the server's time is turned down
    // as "already grabbed" only then, and as "invalid time" otherwise, taking nothing.
    bool keyboardHeld() {
        const auto later = static_cast<std::uint32_t>(x->serverTime()) + 24u * 60 * 60 * 1000;
        return XGrabKeyboard(x->display(), x->root(), False, GrabModeAsync, GrabModeAsync, later) ==
               AlreadyGrabbed;
    }
    void press(KeySym keysym) {
        const KeyCode keycode = XKeysymToKeycode(x->display(), keysym);
        XTestFakeKeyEvent(x->display(), keycode, True, CurrentTime);
        XTestFakeKeyEvent(x->display(), keycode, False, CurrentTime);
        XSync(x->display(), False);
    }
};

} // namespace

// Another program takes the keyboard in the middle of a text, as a window switcher or a screen locker
// does: while it holds it no key of the text is typed, as every key would go to it. Where it lets go
// within five seconds, the text goes on, whole and exact; else it stops and says so, having typed just
// what the terminal got. The terminal is stopped as its first characters arrive, until the keyboard
// is held: the text still has keys to type then.
TEST_F(TextWhileTheKeyboardIsHeld, NoKeyOfATextGoesToAProgramThatHoldsTheKeyboard) {
    const struct {
        const char* what;
        bool letsGo;
    } rows[] = {{"let go within the wait", true}, {"held past the wait", false}};
    const int length = 10 * vldtest::carried(server.display());
    char16_t first = 0x5000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RealProgram::Options keyByKey;
        keyByKey.before = "stty -icanon;"; // `cat` reads each key as it comes
        RealProgram terminal(RealProgram::xterm, server.display(), keyByKey);
        ASSERT_TRUE(terminal.ready());
        KeyboardGrabber grabber(server.display());
        const QString text = han(length, first);
        first = static_cast<char16_t>(first + length);
        helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return terminal.made() > 0; }, 30000));
        terminal.halt();
        ASSERT_TRUE(grabber.grab());
        terminal.resume();
        if (row.letsGo) {
            // Held a while, as a switcher is while the person picks a window.
            const unsigned long since = x->serverTime();
            (void)QTest::qWaitFor([&] { return x->serverTime() - since > 800; }, 10000);
            grabber.letGo();
            expectTypedAndRead(helper->reply("t"), text,
                               [&](int timeoutMs) { return terminal.take(text.size(), timeoutMs); });
        } else {
            const QJsonObject reply = helper->reply("t");
            grabber.letGo();
            const std::optional<qsizetype> said = vldtest::typedBeforeStop(reply, text.size(), heldElsewhere);
            ASSERT_TRUE(said) << reply.value("error").toString().toStdString();
            QString read = terminal.take(*said);
            terminal.waitUntilIdle();
            read += terminal.take(0, 0);
            EXPECT_TRUE(readsAs(read, text.left(*said)));
        }
        EXPECT_EQ(grabber.presses(), 0) << "keys of the text went to the program holding the keyboard";
    }
}

// A program's own menu holds the keyboard while it is open, its keys picking an item: a text sent then
// types nothing into it, and says so once the menu has stayed open five seconds. Closed, the program
// reads the next text whole.
TEST_F(TextWhileTheKeyboardIsHeld, ATextSentWhileAProgramsMenuIsOpenTypesNothingIntoTheMenu) {
    RealProgram::Options withMenu;
    withMenu.before =
        "menu .m -tearoff 0; .m add command -label Alpha; .m add command -label Beta; "
        "bind .m <KeyPress> {+if {{%K} ne {Escape}} {puts -nonewline $out {<menu>}; flush $out}}; "
        "bind .t <F10> {tk_popup .m 40 40}";
    RealProgram program(RealProgram::tk, server.display(), withMenu);
    ASSERT_TRUE(program.ready());
    press(XK_F10);
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyboardHeld(); }, 10000)) << "the menu did not open";
    const QString text = QStringLiteral("你好 world\n");
    EXPECT_TRUE(vldtest::stoppedShort(call({{"op", "text"}, {"text", text}}), 9, heldElsewhere, 0));
    press(XK_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !keyboardHeld(); }, 10000)) << "the menu did not close";
    EXPECT_EQ(program.take(0, 0).toStdString(), "") << "keys of the text reached the program or its menu";
    // Tk gives the keyboard focus away as its menu closes: the person clicks back into the window.
    program.focus();
    expectTypedAndRead(call({{"op", "text"}, {"text", text}}), text,
                       [&](int timeoutMs) { return program.take(text.size(), timeoutMs); });
}
