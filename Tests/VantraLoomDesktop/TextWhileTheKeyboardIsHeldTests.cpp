#include "DisplayRelay.h"
#include "InputFixture.h"
#include "KeyboardHolder.h"
#include "QtProgram.h"
#include "RealProgram.h"
#include "WindowManager.h"
#include "XConnection.h"

#include <QJsonDocument>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XKBproto.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using vldtest::expectTypedAndRead;
using vldtest::han;
using vldtest::readsAs;
using vldtest::RealProgram;

namespace {

const QString heldElsewhere = QStringLiteral("A menu or another program holds the keyboard");

// A window of the test's own that takes the keyboard, as a window switcher or a screen locker does:
// every key typed while it holds the keyboard goes to it. A small one in a corner, or one that covers
// the whole screen and takes the pointer too, shown only while it holds them, as a screen locker.
class KeyboardGrabber {
public:
    enum Kind { small, locker };
    explicit KeyboardGrabber(const QString& display, Kind kind = small)
        : x(vld::XConnection::open(display.toLatin1().constData())), kind(kind),
          asking(vldtest::askingKey(display)) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = KeyPressMask;
        Display* dpy = x->display();
        const bool whole = kind == locker;
        window = XCreateWindow(dpy, x->root(), whole ? 0 : 780, 0,
                               whole ? static_cast<unsigned>(DisplayWidth(dpy, 0)) : 20,
                               whole ? static_cast<unsigned>(DisplayHeight(dpy, 0)) : 20, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        if (!whole) {
            XMapRaised(dpy, window);
        }
        XSync(dpy, False);
    }
    bool grab() {
        Display* dpy = x->display();
        if (kind == locker) {
            XMapRaised(dpy, window);
            if (XGrabPointer(dpy, window, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime) !=
                GrabSuccess) {
                return false;
            }
        }
        return XGrabKeyboard(dpy, window, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    }
    void letGo() {
        XUngrabKeyboard(x->display(), CurrentTime);
        if (kind == locker) {
            XUngrabPointer(x->display(), CurrentTime);
            XUnmapWindow(x->display(), window);
        }
        XSync(x->display(), False);
    }
    // The key presses it got, but for the helper's key that asks where keys go: it types nothing.
    int presses() {
        XSync(x->display(), False);
        for (XEvent event; XPending(x->display());) {
            XNextEvent(x->display(), &event);
            heard += event.type == KeyPress && event.xkey.keycode != asking ? 1 : 0;
        }
        return heard;
    }

private:
    std::unique_ptr<vld::XConnection> x;
    Kind kind;
    unsigned asking;
    unsigned long window = 0;
    int heard = 0;
};

// A one-line status bar of another program across the top of the screen, as dzen2, xmobar or conky
// make: a window set aside from the window manager, shown for good, above every other window or
// beneath them all.
class StatusBar {
public:
    explicit StatusBar(const QString& display) : x(vld::XConnection::open(display.toLatin1().constData())) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        Display* dpy = x->display();
        window = XCreateWindow(dpy, x->root(), 0, 0, static_cast<unsigned>(DisplayWidth(dpy, 0)), 20, 0,
                               CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        XMapRaised(dpy, window);
        XSync(dpy, False);
    }
    void lower() {
        XLowerWindow(x->display(), window);
        XSync(x->display(), False);
    }

private:
    std::unique_ptr<vld::XConnection> x;
    unsigned long window = 0;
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
    // The same of the pointer.
    bool pointerHeld() {
        const auto later = static_cast<std::uint32_t>(x->serverTime()) + 24u * 60 * 60 * 1000;
        return XGrabPointer(x->display(), x->root(), False, 0, GrabModeAsync, GrabModeAsync, None, None,
                            later) == AlreadyGrabbed;
    }
    // A while of the server's time, as a person takes it.
    void holdFor(unsigned long milliseconds) {
        const unsigned long since = x->serverTime();
        (void)QTest::qWaitFor([&] { return x->serverTime() - since > milliseconds; }, 30000);
    }
    void keyDown(KeySym keysym, bool down) {
        XTestFakeKeyEvent(x->display(), XKeysymToKeycode(x->display(), keysym), down, CurrentTime);
        XSync(x->display(), False);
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
// what the terminal got. The small window takes the keyboard with the terminal stopped as its first
// characters arrive: the text still has keys to type then. The screen locker covers the terminal, and
// takes the keyboard as the helper is about to ask the terminal whether it has read its first keys:
// what the terminal shows tells nothing then of its reading, and the text is not stopped for that.
TEST_F(TextWhileTheKeyboardIsHeld, NoKeyOfATextGoesToAProgramThatHoldsTheKeyboard) {
    const struct {
        const char* what;
        KeyboardGrabber::Kind kind;
        bool letsGo;
    } rows[] = {{"let go within the wait", KeyboardGrabber::small, true},
                {"held past the wait", KeyboardGrabber::small, false},
                {"a locker over the terminal, let go within the wait", KeyboardGrabber::locker, true},
                {"a locker over the terminal, held past the wait", KeyboardGrabber::locker, false}};
    const int length = 10 * vldtest::carried(server.display());
    char16_t first = 0x5000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RealProgram::Options keyByKey;
        keyByKey.before = "stty -icanon;"; // `cat` reads each key as it comes
        RealProgram terminal(RealProgram::xterm, server.display(), keyByKey);
        ASSERT_TRUE(terminal.ready());
        KeyboardGrabber grabber(server.display(), row.kind);
        const QString text = han(length, first);
        first = static_cast<char16_t>(first + length);
        // The locker's helper, one of its own with nothing lent, reaches the display through a relay
        // that holds it back right after its first keys (the keymap changed for them, the keys typed,
        // and its record written), before it asks the terminal whether it read them: the locker is
        // there as it asks.
        std::unique_ptr<vldtest::DisplayRelay> relay;
        std::unique_ptr<vldtest::HelperProcess> typing;
        if (row.kind == KeyboardGrabber::locker) {
            relay = std::make_unique<vldtest::DisplayRelay>(server.display());
            ASSERT_TRUE(relay->started());
            typing = std::make_unique<vldtest::HelperProcess>(relay->display());
            int xkb = 0, event = 0, error = 0;
            ASSERT_TRUE(XQueryExtension(x->display(), "XKEYBOARD", &xkb, &event, &error));
            relay->holdAfter(xkb, X_kbSetMap);
        }
        vldtest::HelperProcess& sending = typing ? *typing : *helper;
        // A while after the terminal got the keys, as between a person's click and their paste.
        const unsigned long focused = x->serverTime();
        (void)QTest::qWaitFor([&] { return x->serverTime() - focused > 700; }, 10000);
        sending.send({{"id", "t"}, {"op", "text"}, {"text", text}});
        if (relay) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return relay->holding(); }, 30000));
            relay->letThroughAndHoldAfter(X_ChangeProperty);
            ASSERT_TRUE(QTest::qWaitFor([&] { return relay->holding(); }, 30000));
            const bool grabbed = grabber.grab();
            // The terminal has read what it was sent by then, as a terminal that keeps up does.
            terminal.waitUntilIdle();
            relay->letThrough();
            ASSERT_TRUE(grabbed);
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return terminal.made() > 0; }, 30000));
            terminal.halt();
            ASSERT_TRUE(grabber.grab());
            terminal.resume();
        }
        if (row.letsGo) {
            // Held a while, as a switcher is while the person picks a window.
            const unsigned long since = x->serverTime();
            (void)QTest::qWaitFor([&] { return x->serverTime() - since > 800; }, 10000);
            grabber.letGo();
            expectTypedAndRead(sending.reply("t"), text,
                               [&](int timeoutMs) { return terminal.take(text.size(), timeoutMs); });
        } else {
            const QJsonObject reply = sending.reply("t");
            grabber.letGo();
            const std::optional<qsizetype> said = vldtest::typedBeforeStop(reply, text.size(), heldElsewhere);
            ASSERT_TRUE(said) << reply.value("error").toString().toStdString();
            QString read = terminal.take(*said);
            terminal.waitUntilIdle();
            read += terminal.take(0, 0);
            EXPECT_TRUE(readsAs(read, text.left(*said)));
        }
        EXPECT_EQ(grabber.presses(), 0) << "keys of the text went to the program holding the keyboard";
        if (typing) {
            EXPECT_EQ(typing->finish(), 0);
        }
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

namespace {

// Programs under a window manager, as a person has them: the one with the keyboard focus holds the
// keyboard itself at times.
struct ProgramsHoldingTheKeyboard : TextWhileTheKeyboardIsHeld {
    std::unique_ptr<vldtest::WindowManager> manager;

    void SetUp() override {
        TextWhileTheKeyboardIsHeld::SetUp();
        // Nothing of the test's own lies under the programs.
        recorder.reset();
    }
    void managedBy(vldtest::WindowManager::Kind kind) {
        manager.reset();
        manager = std::make_unique<vldtest::WindowManager>(server.display(), kind);
        ASSERT_TRUE(manager->ready());
    }
    unsigned long focusWindow() {
        Window window = None;
        int revert = 0;
        XGetInputFocus(x->display(), &window, &revert);
        return window;
    }
    // Whether the focus is on `window` or a window inside it.
    bool focusIn(unsigned long window) {
        for (unsigned long at = focusWindow(); at > static_cast<unsigned long>(PointerRoot);
             at = x->parentOf(at)) {
            if (at == window) {
                return true;
            }
        }
        return false;
    }
    // Makes `window` the active one, as a person picking it in a task bar.
    void activate(unsigned long window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(x->display(), "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2; // asked by a person, through a pager or a task bar
        event.xclient.data.l[1] = static_cast<long>(x->serverTime());
        XSendEvent(x->display(), x->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(x->display(), False);
    }
    // An xterm that reads key by key, with the focus, and its secure keyboard on (F5 turns it on): it
    // holds the keyboard itself. Nothing where it did not come to hold it.
    std::unique_ptr<RealProgram> secureTerminal() {
        RealProgram::Options secure;
        secure.arguments = {"-xrm", "XTerm*VT100.translations: #override <Key>F5: secure()"};
        secure.before = "stty -icanon;";
        auto terminal = std::make_unique<RealProgram>(RealProgram::xterm, server.display(), secure);
        if (!terminal->ready() || !QTest::qWaitFor([&] { return focusIn(terminal->windowId()); }, 30000)) {
            return nullptr;
        }
        press(XK_F5);
        if (!QTest::qWaitFor([&] { return keyboardHeld(); }, 30000)) {
            return nullptr;
        }
        return terminal;
    }
    void type(const QString& letters) {
        for (const QChar letter : letters) {
            press(XStringToKeysym(QString(letter).toLatin1().constData()));
        }
    }
};

} // namespace

// A program's own grab of the keyboard takes the keys to that program: the completion list under a
// field, a terminal's secure keyboard, a Tk window that holds the keyboard (before the text, or from
// the middle of it on), a password prompt. A text goes on into it as into the program, whole and
// exact, whatever else shows: another program's status bar lies across the top of the screen, above
// every window and, for the password prompt, beneath them all.
TEST_F(ProgramsHoldingTheKeyboard, ATextGoesOnIntoAGrabOfItsOwnProgram) {
    ASSERT_NO_FATAL_FAILURE(managedBy(vldtest::WindowManager::openbox));
    StatusBar bar(server.display());
    const QString text = QStringLiteral("abc你好 world\n");
    {
        SCOPED_TRACE("Qt's completion list, opened by the person typing");
        vldtest::QtProgram::Options completing;
        completing.words = {"hello", "help", "helmet", "apple", "applet"};
        vldtest::QtProgram program(server.display(), completing);
        ASSERT_TRUE(program.ready());
        ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(program.windowId()); }, 30000));
        type("hel");
        ASSERT_TRUE(QTest::qWaitFor([&] { return program.listShown() && keyboardHeld(); }, 30000));
        const QJsonObject reply = call({{"op", "text"}, {"text", "lo world"}});
        EXPECT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
        EXPECT_TRUE(program.fieldHolds("hello world")) << program.field().toStdString();
    }
    for (const RealProgram::Kind kind : {RealProgram::xterm, RealProgram::tk}) {
        SCOPED_TRACE(kind == RealProgram::xterm ? "xterm's secure keyboard"
                                                : "a Tk text that holds the keyboard");
        RealProgram::Options holding;
        if (kind == RealProgram::xterm) {
            holding.arguments = {"-xrm", "XTerm*VT100.translations: #override <Key>F5: secure()"};
            holding.before = "stty -icanon;";
        } else {
            holding.before = "bind .t <F5> {grab -global .t}";
        }
        RealProgram program(kind, server.display(), holding);
        ASSERT_TRUE(program.ready());
        ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(program.windowId()); }, 30000));
        press(XK_F5);
        ASSERT_TRUE(QTest::qWaitFor([&] { return keyboardHeld(); }, 30000));
        expectTypedAndRead(call({{"op", "text"}, {"text", text}}), text,
                           [&](int timeoutMs) { return program.take(text.size(), timeoutMs); });
    }
    {
        SCOPED_TRACE("a Tk text that takes the keyboard in the middle of the text");
        RealProgram::Options holding;
        holding.onKey = "if {[incr ::keys] == 30} {grab -global .t}";
        RealProgram program(RealProgram::tk, server.display(), holding);
        ASSERT_TRUE(program.ready());
        ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(program.windowId()); }, 30000));
        const QString longer = han(300);
        expectTypedAndRead(call({{"op", "text"}, {"text", longer}}), longer,
                           [&](int timeoutMs) { return program.take(longer.size(), timeoutMs); });
        EXPECT_TRUE(keyboardHeld()) << "the program never took the keyboard";
    }
    {
        SCOPED_TRACE("ssh's password prompt");
        bar.lower();
        QProcess prompt;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", server.display());
        prompt.setProcessEnvironment(environment);
        prompt.start("/usr/libexec/ssh-askpass/x11-ssh-askpass", {"Passphrase for the key:"});
        ASSERT_TRUE(prompt.waitForStarted(10000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return keyboardHeld(); }, 30000)) << "the prompt did not show";
        const QJsonObject reply = call({{"op", "text"}, {"text", "s3cretPass\n"}});
        EXPECT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
        ASSERT_TRUE(prompt.waitForFinished(30000));
        EXPECT_EQ(prompt.readAllStandardOutput().toStdString(), "s3cretPass\n");
    }
}

// Shift held down by another client as a text begins (as the person's keyboard holds it), into a
// terminal that holds the keyboard itself (its secure keyboard): no window switcher holds Shift alone,
// and the text goes on into the terminal, typed as without Shift, which is down again after it, as its
// holder holds it still.
TEST_F(ProgramsHoldingTheKeyboard, AShiftHeldAsATextBeginsIntoItsProgramsOwnGrabTypesNothingOfIt) {
    ASSERT_NO_FATAL_FAILURE(managedBy(vldtest::WindowManager::openbox));
    const std::unique_ptr<RealProgram> terminal = secureTerminal();
    ASSERT_TRUE(terminal) << "the terminal did not take the keyboard";
    keyDown(XK_Shift_L, true);
    const QString text = QStringLiteral("abc 你好 world\n");
    expectTypedAndRead(call({{"op", "text"}, {"text", text}}), text,
                       [&](int timeoutMs) { return terminal->take(text.size(), timeoutMs); });
    char down[32] = {};
    XQueryKeymap(x->display(), down);
    EXPECT_TRUE(vld::keyDown(down, XKeysymToKeycode(x->display(), XK_Shift_L)))
        << "Shift is up after the text";
    keyDown(XK_Shift_L, false);
}

// A completion list that the text itself opens, as the field's first characters match a word, holds
// the keyboard from then on: the text goes on into it to its end.
TEST_F(ProgramsHoldingTheKeyboard, ACompletionListTheTextOpensTakesTheRestOfTheText) {
    ASSERT_NO_FATAL_FAILURE(managedBy(vldtest::WindowManager::openbox));
    const QString word = han(300);
    vldtest::QtProgram::Options completing;
    completing.words = {word, han(20, 0x6000)};
    vldtest::QtProgram program(server.display(), completing);
    ASSERT_TRUE(program.ready());
    ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(program.windowId()); }, 30000));
    const QJsonObject reply = call({{"op", "text"}, {"text", word}});
    EXPECT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
    EXPECT_TRUE(program.fieldHolds(word)) << readsAs(program.field(), word).message();
    EXPECT_TRUE(program.listShown()) << "the list never showed";
    const QJsonObject more = call({{"op", "text"}, {"text", " ok"}});
    EXPECT_TRUE(more.value("ok").toBool()) << more.value("error").toString().toStdString();
    EXPECT_TRUE(program.fieldHolds(word + " ok")) << readsAs(program.field(), word + " ok").message();
}

// A menu of the text's own program holds the keyboard while it is open, its keys picking an item: a
// text sent then waits, typing nothing into it, and goes on into the field, whole, once the person
// closes the menu.
TEST_F(ProgramsHoldingTheKeyboard, ATextWaitsForItsProgramsMenuToClose) {
    ASSERT_NO_FATAL_FAILURE(managedBy(vldtest::WindowManager::openbox));
    vldtest::QtProgram program(server.display(), {});
    ASSERT_TRUE(program.ready());
    ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(program.windowId()); }, 30000));
    press(XK_F10);
    ASSERT_TRUE(QTest::qWaitFor([&] { return program.menuShown() && keyboardHeld(); }, 30000));
    const QString text = QStringLiteral("你好 world");
    helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
    // Open a while, as a person looks the menu over.
    const unsigned long since = x->serverTime();
    (void)QTest::qWaitFor([&] { return x->serverTime() - since > 1000; }, 10000);
    ASSERT_TRUE(keyboardHeld()) << "the menu closed before the person closed it";
    press(XK_Escape);
    const QJsonObject reply = helper->reply("t");
    EXPECT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
    EXPECT_TRUE(program.fieldHolds(text)) << readsAs(program.field(), text).message();
}

// A window switcher that the person holds open (Alt still down after Alt+Tab) holds the keyboard: a
// text sent meanwhile changes nothing while it shows (no key it lets go, no focus it moves would end
// it). Once the person lets go, the text goes on where the keys reach its program still, or stops
// and says so; nothing of it reaches the window the person switched to.
TEST_F(ProgramsHoldingTheKeyboard, AWindowSwitcherHeldOpenStaysOpenAsTheTextWaits) {
    for (const vldtest::WindowManager::Kind kind :
         {vldtest::WindowManager::openbox, vldtest::WindowManager::metacity}) {
        SCOPED_TRACE(kind == vldtest::WindowManager::openbox ? "openbox" : "metacity");
        ASSERT_NO_FATAL_FAILURE(managedBy(kind));
        RealProgram::Options keyByKey;
        keyByKey.before = "stty -icanon;";
        keyByKey.focused = false;
        RealProgram other(RealProgram::xterm, server.display(), keyByKey);
        ASSERT_TRUE(other.ready());
        RealProgram terminal(RealProgram::xterm, server.display(), keyByKey);
        ASSERT_TRUE(terminal.ready());
        activate(terminal.windowId());
        ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(terminal.windowId()); }, 30000));

        const KeyCode alt = XKeysymToKeycode(x->display(), XK_Alt_L);
        XTestFakeKeyEvent(x->display(), alt, True, CurrentTime);
        press(XK_Tab);
        // Shown, as the person sees it: the key's own grab ends with the Tab let go, before the window
        // manager takes the keyboard for the switcher, and a text sent in between finds no grab.
        const unsigned long terminalClient = x->clientOf(terminal.windowId());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return keyboardHeld() && vld::KeyboardHolder::highest(*x, terminalClient) ==
                                             vld::KeyboardHolder::Popup::another;
            },
            30000))
            << "no switcher showed";
        const QString text = QStringLiteral("hello 你好 world!!");
        helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
        // Held a while, as the person picks a window.
        const unsigned long since = x->serverTime();
        (void)QTest::qWaitFor([&] { return x->serverTime() - since > 1500; }, 10000);
        EXPECT_TRUE(keyboardHeld()) << "the switcher let go while the person held it";
        EXPECT_TRUE(focusIn(terminal.windowId())) << "the focus moved while the person held the switcher";
        XTestFakeKeyEvent(x->display(), alt, False, CurrentTime);
        XSync(x->display(), False);

        const QJsonObject reply = helper->reply("t");
        QString read;
        if (reply.value("ok").toBool()) {
            read = terminal.take(text.size());
            EXPECT_TRUE(readsAs(read, text));
        } else {
            EXPECT_TRUE(
                vldtest::stoppedShort(reply, text.size(), "The focus left the program the text began in", 0));
        }
        terminal.waitUntilIdle();
        other.waitUntilIdle();
        EXPECT_EQ(other.take(0, 0).toStdString(), "") << "keys of the text reached the other window";
        EXPECT_EQ(terminal.take(0, 0).toStdString(), "");
    }
}

// Another program holds the keyboard while the text's program has the focus: a password prompt asking
// for another program, a second terminal with its secure keyboard on, the second top-level window of
// the text's own program. Every key would go to it, and nothing of the text does: the text stops and
// says so, or goes on into its program once the other lets go.
TEST_F(ProgramsHoldingTheKeyboard, AnotherWindowsGrabTakesNoKeyOfAText) {
    ASSERT_NO_FATAL_FAILURE(managedBy(vldtest::WindowManager::openbox));
    const QString text = QStringLiteral("hello world\n");
    RealProgram::Options keyByKey;
    keyByKey.before = "stty -icanon;";
    keyByKey.focused = false;
    {
        SCOPED_TRACE("a password prompt for another program");
        RealProgram terminal(RealProgram::xterm, server.display(), keyByKey);
        ASSERT_TRUE(terminal.ready());
        QProcess prompt;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", server.display());
        prompt.setProcessEnvironment(environment);
        prompt.start("pinentry-gtk-2", QStringList{});
        ASSERT_TRUE(prompt.waitForStarted(10000));
        prompt.write("SETDESC Enter the passphrase of another program\nGETPIN\n");
        ASSERT_TRUE(QTest::qWaitFor([&] { return keyboardHeld(); }, 30000)) << "the prompt did not show";
        activate(terminal.windowId());
        ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(terminal.windowId()); }, 30000));
        EXPECT_TRUE(
            vldtest::stoppedShort(call({{"op", "text"}, {"text", text}}), text.size(), heldElsewhere, 0));
        prompt.terminate();
        ASSERT_TRUE(prompt.waitForFinished(30000));
        EXPECT_FALSE(prompt.readAllStandardOutput().contains("\nD ")) << "the prompt took the text";
        terminal.waitUntilIdle();
        EXPECT_EQ(terminal.take(0, 0).toStdString(), "");
    }
    {
        SCOPED_TRACE("another terminal's secure keyboard, turned off as the text waits");
        RealProgram::Options secure = keyByKey;
        secure.arguments = {"-xrm", "XTerm*VT100.translations: #override <Key>F5: secure()"};
        RealProgram other(RealProgram::xterm, server.display(), secure);
        ASSERT_TRUE(other.ready());
        RealProgram terminal(RealProgram::xterm, server.display(), keyByKey);
        ASSERT_TRUE(terminal.ready());
        activate(other.windowId());
        ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(other.windowId()); }, 30000));
        press(XK_F5);
        ASSERT_TRUE(QTest::qWaitFor([&] { return keyboardHeld(); }, 30000));
        activate(terminal.windowId());
        ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(terminal.windowId()); }, 30000));
        helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
        holdFor(800);
        press(XK_F5); // to the terminal that holds the keyboard
        expectTypedAndRead(helper->reply("t"), text,
                           [&](int timeoutMs) { return terminal.take(text.size(), timeoutMs); });
        other.waitUntilIdle();
        EXPECT_EQ(other.take(0, 0).toStdString(), "")
            << "keys of the text reached the terminal that held the keyboard";
    }
    {
        SCOPED_TRACE("the program's second top-level window");
        RealProgram::Options twoWindows;
        twoWindows.before = "toplevel .w2; text .w2.t; pack .w2.t; "
                            "bind .w2.t <Key> {+puts -nonewline $out %A; flush $out}; "
                            "bind .t <F5> {grab -global .w2.t}";
        RealProgram program(RealProgram::tk, server.display(), twoWindows);
        ASSERT_TRUE(program.ready());
        activate(program.windowId());
        ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(program.windowId()); }, 30000));
        press(XK_F5);
        ASSERT_TRUE(QTest::qWaitFor([&] { return keyboardHeld(); }, 30000));
        ASSERT_TRUE(focusIn(program.windowId()));
        EXPECT_TRUE(
            vldtest::stoppedShort(call({{"op", "text"}, {"text", text}}), text.size(), heldElsewhere, 0));
        program.waitUntilIdle();
        EXPECT_EQ(program.take(0, 0).toStdString(), "") << "keys of the text reached a window of the program";
    }
}

// A terminal's secure keyboard is turned off in the middle of a text into it, and another program
// takes the keyboard at once, between two rounds of keys: a client held the keyboard all along, but
// every key would now go to the other. Nothing of the text goes there: it waits, and goes on into the
// terminal once the other lets go.
TEST_F(ProgramsHoldingTheKeyboard, AGrabThatPassesFromTheProgramToAnotherMidTextTakesNoKeyOfIt) {
    ASSERT_NO_FATAL_FAILURE(managedBy(vldtest::WindowManager::openbox));
    const std::unique_ptr<RealProgram> terminal = secureTerminal();
    ASSERT_TRUE(terminal) << "the terminal did not take the keyboard";
    KeyboardGrabber grabber(server.display());
    // The helper is held back by a relay after the hold of one of its first rounds of keys, the server
    // asked where they go before them, as the terminal lets go and the other program takes the
    // keyboard.
    int xtest = 0, event = 0, error = 0;
    ASSERT_TRUE(XQueryExtension(x->display(), "XTEST", &xtest, &event, &error));
    vldtest::DisplayRelay relay(server.display());
    ASSERT_TRUE(relay.started());
    vldtest::HelperProcess typing(relay.display());
    ASSERT_TRUE(typing.call("s", {{"op", "status"}}).value("ok").toBool());
    relay.holdAfterNext(xtest, X_UngrabServer, 40);
    const QString text = han(300);
    typing.send({{"id", "t"}, {"op", "text"}, {"text", text}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.holding(); }, 30000));
    press(XK_F5); // to the terminal, which holds the keyboard still
    ASSERT_TRUE(QTest::qWaitFor([&] { return !keyboardHeld(); }, 30000)) << "the terminal kept the keyboard";
    ASSERT_TRUE(grabber.grab());
    relay.letThrough();
    holdFor(800);
    grabber.letGo();
    expectTypedAndRead(typing.reply("t"), text,
                       [&](int timeoutMs) { return terminal->take(text.size(), timeoutMs); });
    EXPECT_EQ(grabber.presses(), 0) << "keys of the text went to the program that took the keyboard";
    EXPECT_EQ(typing.finish(), 0);
}

// A terminal inside another program's window (tabbed) that takes a few keys of its own on the
// terminal's window, such as Ctrl+Shift+L for its next tab: while the person holds one, that program
// holds the keyboard, and every key goes to it, though the keys still name the terminal's window. A
// text under way waits, and no character of it goes missing under "delivered".
TEST_F(ProgramsHoldingTheKeyboard, AKeyAnotherProgramTakesOnTheTextsWindowTakesNoKeyOfIt) {
    ASSERT_NO_FATAL_FAILURE(managedBy(vldtest::WindowManager::openbox));
    vldtest::Tabbed tabbed(server.display());
    const unsigned long frame = tabbed.frame();
    ASSERT_NE(frame, 0u);
    RealProgram::Options inside;
    inside.before = "stty -icanon;";
    inside.into = frame;
    inside.focused = false;
    RealProgram terminal(RealProgram::xterm, server.display(), inside);
    ASSERT_TRUE(terminal.ready());
    activate(frame);
    ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(terminal.windowId()); }, 30000));
    // The helper is held back by a relay after its first round of keys, outside its holds of the server,
    // as the person presses the other program's key, and goes on as they hold it.
    int xtest = 0, event = 0, error = 0;
    ASSERT_TRUE(XQueryExtension(x->display(), "XTEST", &xtest, &event, &error));
    vldtest::DisplayRelay relay(server.display());
    ASSERT_TRUE(relay.started());
    vldtest::HelperProcess typing(relay.display());
    ASSERT_TRUE(typing.call("s", {{"op", "status"}}).value("ok").toBool());
    relay.holdAfterNext(xtest, X_UngrabServer, 1);
    const QString text = han(300);
    typing.send({{"id", "t"}, {"op", "text"}, {"text", text}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.holding(); }, 30000));
    keyDown(XK_Control_L, true);
    keyDown(XK_Shift_L, true);
    keyDown(XK_l, true);
    keyDown(XK_Shift_L, false);
    keyDown(XK_Control_L, false);
    ASSERT_TRUE(keyboardHeld()) << "the other program took no key";
    // Held, the modifiers let go: the other program holds the keyboard till the L goes up. The person
    // lets go once the helper has sent keys beyond its question of where they go (the asking key's
    // press and let-go), held back again right after them, so that whatever it sent went while the
    // other program held the keyboard; or after two seconds, as a text that types nothing meanwhile
    // waits longer.
    relay.letThroughAndHoldAfterNext(xtest, X_UngrabServer, 2);
    const unsigned long since = x->serverTime();
    (void)QTest::qWaitFor([&] { return relay.holding() || x->serverTime() - since > 2000; }, 30000);
    keyDown(XK_l, false);
    // Held back at its next round once the other program let go, where it was not before.
    (void)QTest::qWaitFor([&] { return relay.holding(); }, 30000);
    relay.letThrough();
    const QJsonObject reply = typing.reply("t");
    if (reply.value("ok").toBool()) {
        EXPECT_TRUE(readsAs(terminal.take(text.size()), text));
    } else {
        const std::optional<qsizetype> said = vldtest::typedBeforeStop(reply, text.size());
        ASSERT_TRUE(said) << reply.value("error").toString().toStdString();
        QString read = terminal.take(*said);
        terminal.waitUntilIdle();
        read += terminal.take(0, 0);
        EXPECT_TRUE(readsAs(read, text.left(*said)));
    }
    EXPECT_EQ(typing.finish(), 0);
    tabbed.end();
}

// A terminal's menu (xterm's, Ctrl and the first button held) holds the pointer alone, and the
// terminal reads no key while it shows. A text sent then waits, and goes on into the terminal, whole,
// once the menu closes; or stops and says so, having typed nothing. A selection dragged with the button
// held shows no menu: a text goes on at once, also beside a popup of the program's own that is no menu
// (a tooltip, which a Tk program makes as a window of its own set aside from the window manager).
TEST_F(ProgramsHoldingTheKeyboard, ATextWaitsWhileItsProgramsMenuHoldsThePointer) {
    ASSERT_NO_FATAL_FAILURE(managedBy(vldtest::WindowManager::openbox));
    const QString text = QStringLiteral("hello 你好 world\n");
    const struct {
        const char* name;
        RealProgram::Kind kind;
        bool menu;
    } rows[] = {{"the terminal's menu", RealProgram::xterm, true},
                {"a selection dragged", RealProgram::xterm, false},
                {"a selection dragged beside the program's tooltip", RealProgram::tk, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool menu = row.menu;
        RealProgram::Options options;
        if (row.kind == RealProgram::tk) {
            // In the screen's corner, away from the pointer.
            options.before = QStringLiteral("toplevel .tip; wm overrideredirect .tip 1; "
                                            "label .tip.l -text {a tooltip}; pack .tip.l; "
                                            "wm geometry .tip +%1+%2; update idletasks")
                                 .arg(width - 120)
                                 .arg(height - 40);
        } else {
            options.before = "stty -icanon;";
        }
        RealProgram program(row.kind, server.display(), options);
        ASSERT_TRUE(program.ready());
        activate(program.windowId());
        ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(program.windowId()); }, 30000));
        const QRect place = program.place();
        XTestFakeMotionEvent(x->display(), -1, place.x() + 40, place.y() + 60, CurrentTime);
        if (menu) {
            keyDown(XK_Control_L, true);
        }
        XTestFakeButtonEvent(x->display(), 1, True, CurrentTime);
        XSync(x->display(), False);
        ASSERT_TRUE(QTest::qWaitFor([&] { return pointerHeld(); }, 30000));
        if (!menu) {
            // Dragged a little, as a selection is.
            XTestFakeMotionEvent(x->display(), -1, place.x() + 70, place.y() + 64, CurrentTime);
            XSync(x->display(), False);
        }
        if (row.kind == RealProgram::tk) {
            ASSERT_EQ(vld::KeyboardHolder::highestOwn(*x, x->clientOf(program.windowId())),
                      vld::KeyboardHolder::Popup::program)
                << "the tooltip does not show";
        }
        if (menu) {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return vld::KeyboardHolder::highestOwn(*x, x->clientOf(program.windowId())) !=
                           vld::KeyboardHolder::Popup::none;
                },
                30000))
                << "the menu did not show";
        }
        helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
        QJsonObject reply;
        if (menu) {
            // Open a while, as a person looks the menu over.
            holdFor(1000);
            program.waitUntilIdle();
            EXPECT_EQ(program.take(0, 0).toStdString(), "") << "keys went to the program as its menu showed";
            reply = helper->reply("t", 0);
            EXPECT_FALSE(reply.value("ok").toBool()) << "delivered as the menu showed";
        } else {
            // Typed as the button is still held.
            reply = helper->reply("t");
        }
        if (menu) {
            // Let go beside the menu: no item is picked.
            XTestFakeMotionEvent(x->display(), -1, 2, 2, CurrentTime);
        }
        XTestFakeButtonEvent(x->display(), 1, False, CurrentTime);
        if (menu) {
            keyDown(XK_Control_L, false);
        }
        XSync(x->display(), False);
        if (reply.isEmpty()) {
            reply = helper->reply("t");
        }
        if (!menu || reply.value("ok").toBool()) {
            expectTypedAndRead(reply, text,
                               [&](int timeoutMs) { return program.take(text.size(), timeoutMs); });
        } else {
            EXPECT_TRUE(vldtest::stoppedShort(reply, text.size(), heldElsewhere, 0));
            program.waitUntilIdle();
            EXPECT_EQ(program.take(0, 0).toStdString(), "");
        }
    }
}

// The person opens one of the terminal's menus (Ctrl and a button) in the middle of a text: the server
// holds the pointer for the terminal from the press on, yet the menu shows only once the terminal
// reads the press, and the keys sent in between it drops as its menu takes them. Held here as a loaded
// machine holds a terminal: stopped from before the press until a while after. The terminal holds
// exactly what the reply says.
TEST_F(ProgramsHoldingTheKeyboard, AMenuOpenedInTheMiddleOfATextTakesNoKeyOfIt) {
    QString text;
    for (int at = 0; at < 2000; ++at) {
        text += QChar('a' + at % 26);
    }
    for (const auto kind : {vldtest::WindowManager::openbox, vldtest::WindowManager::metacity}) {
        ASSERT_NO_FATAL_FAILURE(managedBy(kind));
        // The last row with the terminal's secure keyboard on: it holds the keyboard itself.
        for (const unsigned button : {1u, 2u, 3u, 1u + 8}) {
            const bool secure = button > 3;
            SCOPED_TRACE(QStringLiteral("%1, button %2%3")
                             .arg(kind == vldtest::WindowManager::openbox ? "openbox" : "metacity")
                             .arg(button % 8)
                             .arg(secure ? ", secure keyboard" : "")
                             .toStdString());
            RealProgram::Options keyByKey;
            keyByKey.before = "stty -icanon;";
            keyByKey.arguments = {"-xrm", "XTerm*VT100.translations: #override <Key>F5: secure()"};
            RealProgram program(RealProgram::xterm, server.display(), keyByKey);
            ASSERT_TRUE(program.ready());
            activate(program.windowId());
            ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(program.windowId()); }, 30000));
            if (secure) {
                press(XK_F5);
                ASSERT_TRUE(QTest::qWaitFor([&] { return keyboardHeld(); }, 30000));
            }
            const QRect place = program.place();
            XTestFakeMotionEvent(x->display(), -1, place.x() + 40, place.y() + 60, CurrentTime);
            XSync(x->display(), False);
            helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
            ASSERT_TRUE(QTest::qWaitFor([&] { return program.made() >= 100 * (button % 8); }, 30000));
            program.halt();
            keyDown(XK_Control_L, true);
            XTestFakeButtonEvent(x->display(), button % 8, True, CurrentTime);
            XSync(x->display(), False);
            keyDown(XK_Control_L, false);
            holdFor(300);
            program.resume();
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return vld::KeyboardHolder::highestOwn(*x, x->clientOf(program.windowId())) !=
                           vld::KeyboardHolder::Popup::none;
                },
                30000))
                << "the menu did not show";
            holdFor(500);
            // Let go beside the menu: no item is picked.
            XTestFakeMotionEvent(x->display(), -1, 2, 2, CurrentTime);
            XTestFakeButtonEvent(x->display(), button % 8, False, CurrentTime);
            XSync(x->display(), False);
            const QJsonObject reply = helper->reply("t");
            const qsizetype said = reply.value("ok").toBool()
                                       ? text.size()
                                       : vldtest::typedBeforeStop(reply, text.size()).value_or(-1);
            ASSERT_GE(said, 0) << QJsonDocument(reply).toJson().toStdString();
            const QString read = program.take(said, 10000);
            EXPECT_TRUE(readsAs(read, text.left(said))) << "replied " << said;
        }
    }
}
