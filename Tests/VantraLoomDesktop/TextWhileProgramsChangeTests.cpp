#include "DisplayRelay.h"
#include "HelperRecord.h"
#include "InputFixture.h"
#include "InputRecorder.h"
#include "QtProgram.h"
#include "RealProgram.h"
#include "TitledWindow.h"
#include "WindowManager.h"
#include "XConnection.h"

#include <QFile>
#include <QJsonDocument>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XKBproto.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/xtestproto.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <vector>

using vldtest::carried;
using vldtest::DisplayRelay;
using vldtest::expectTypedAndRead;
using vldtest::han;
using vldtest::keymapHas;
using vldtest::readsAs;
using vldtest::readThrough;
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

namespace {

// Who keeps the keyboard focus as texts are typed: a window manager, which gives it to a window
// clicked into and to another window once the one that had it closes; or, with none, a program that
// set it on a window, to revert to PointerRoot should that window close; or nobody, the focus
// following the pointer (PointerRoot), or set on the root window, where the keys go to the window under
// the pointer too.
enum class Keeper { openbox, metacity, set, pointerRoot, rootWindow };

const char* name(Keeper keeper) {
    return keeper == Keeper::openbox       ? "openbox"
           : keeper == Keeper::metacity    ? "metacity"
           : keeper == Keeper::set         ? "set on the window, no window manager"
           : keeper == Keeper::pointerRoot ? "PointerRoot"
                                           : "on the root window";
}

// Two real programs, one lying over the other, the keys going to the one on top, as the keeper of the
// focus has it.
struct ProgramsStacked : TextWhileProgramsChange {
    static constexpr QPoint overBeneath{60, 480}; // a place of the program beneath that the other leaves
    std::unique_ptr<vld::XConnection> x = vld::XConnection::open(server.display().toLatin1().constData());
    std::unique_ptr<WindowManager> manager;
    std::optional<Keeper> kept;
    // How long a window manager may take to act on a loaded machine: each keymap change a text makes
    // has it grab its keys anew, and a text makes many.
    static constexpr int managerActsWithinMs = 60000;
    std::unique_ptr<DisplayRelay> relay; // lives on past the helper's end, in TearDown

    // The helper reaches the display through a relay that can hold it back.
    void helpThroughARelay() {
        // The helper before ends first, its connection whole.
        if (helper) {
            EXPECT_EQ(helper->finish(), 0);
            helper.reset();
        }
        relay = std::make_unique<DisplayRelay>(server.display());
        ASSERT_TRUE(relay->started());
        helper = std::make_unique<vldtest::HelperProcess>(relay->display());
    }
    // Lets through what the relay holds back as it goes, however the test goes on: a helper held
    // inside its hold keeps every other client waiting.
    struct LetThrough {
        DisplayRelay& relay;
        ~LetThrough() { relay.letThrough(); }
    };

    void SetUp() override {
        TextWhileProgramsChange::SetUp();
        // Nothing lies under the programs: a window manager may stack its windows beneath the
        // recorder's, which it does not manage.
        recorder.reset();
    }

    // Under `keeper`, the window manager started anew where it changes.
    void keptBy(Keeper keeper) {
        if (kept != keeper) {
            manager.reset();
            if (keeper == Keeper::openbox || keeper == Keeper::metacity) {
                manager = std::make_unique<WindowManager>(server.display(), keeper == Keeper::openbox
                                                                                ? WindowManager::openbox
                                                                                : WindowManager::metacity);
                ASSERT_TRUE(manager->ready());
            }
            kept = keeper;
        }
    }
    bool managed() const { return kept == Keeper::openbox || kept == Keeper::metacity; }
    // A program at `place` of the screen; given the focus as it starts where no window manager does.
    std::unique_ptr<RealProgram> start(RealProgram::Kind kind, const QRect& place) {
        RealProgram::Options options;
        options.focused = !managed();
        if (kind == RealProgram::tk) {
            options.before =
                QStringLiteral("wm geometry . %1x%2+%3+%4; pack configure .t -fill both -expand 1")
                    .arg(place.width())
                    .arg(place.height())
                    .arg(place.x())
                    .arg(place.y());
        } else {
            // Character cells of the terminals' fonts; `cat` reads each key as it comes.
            const QSize cell = kind == RealProgram::xterm ? QSize(6, 13) : QSize(7, 15);
            options.arguments = {kind == RealProgram::xterm ? "-geometry" : "-g",
                                 QStringLiteral("%1x%2+%3+%4")
                                     .arg(place.width() / cell.width())
                                     .arg(place.height() / cell.height())
                                     .arg(place.x())
                                     .arg(place.y())};
            options.before = "stty -icanon;";
        }
        return std::make_unique<RealProgram>(kind, server.display(), options);
    }
    std::unique_ptr<RealProgram> beneath(RealProgram::Kind kind) {
        return start(kind, QRect(20, 20, 700, 500));
    }
    std::unique_ptr<RealProgram> onTop(RealProgram::Kind kind) {
        return start(kind, QRect(150, 150, 400, 250));
    }
    // Under `keeper`, a program of `kind` beneath an xterm that has the keys.
    void stack(Keeper keeper, RealProgram::Kind kind, std::unique_ptr<RealProgram>& under,
               std::unique_ptr<RealProgram>& terminal) {
        keptBy(keeper);
        under = beneath(kind);
        ASSERT_TRUE(under->ready());
        terminal = onTop(RealProgram::xterm);
        ASSERT_TRUE(terminal->ready());
        giveKeys(*terminal);
    }

    std::pair<unsigned long, int> focus() {
        Window window = None;
        int revert = 0;
        XGetInputFocus(x->display(), &window, &revert);
        return {window, revert};
    }
    // Whether the focus is on `window` or a window inside it.
    bool focusIn(unsigned long window) {
        for (unsigned long at = focus().first; at > static_cast<unsigned long>(PointerRoot);
             at = x->parentOf(at)) {
            if (at == window) {
                return true;
            }
        }
        return false;
    }
    void pointAt(QPoint at) {
        XTestFakeMotionEvent(x->display(), -1, at.x(), at.y(), CurrentTime);
        XSync(x->display(), False);
    }
    // A click at `at`, as a person makes it.
    void click(QPoint at) {
        pointAt(at);
        XTestFakeButtonEvent(x->display(), 1, True, CurrentTime);
        XTestFakeButtonEvent(x->display(), 1, False, CurrentTime);
        XSync(x->display(), False);
    }
    // Gives `program` the keys as its keeper does: where a window manager keeps the focus, as a person
    // picks the window in a task bar (a window manager may have put it beneath the other). Then a
    // while passes, as between a person's click and their paste.
    void giveKeys(RealProgram& program) {
        if (managed()) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = program.windowId();
            event.xclient.message_type = XInternAtom(x->display(), "_NET_ACTIVE_WINDOW", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2; // asked by a person, through a pager or a task bar
            event.xclient.data.l[1] = static_cast<long>(x->serverTime());
            XSendEvent(x->display(), x->root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &event);
            XSync(x->display(), False);
            ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(program.windowId()); }, managerActsWithinMs));
            pointAt(overBeneath);
        } else if (kept == Keeper::set) {
            XSetInputFocus(x->display(), program.windowId(), RevertToPointerRoot, CurrentTime);
            pointAt(overBeneath);
        } else {
            XSetInputFocus(x->display(), kept == Keeper::rootWindow ? x->root() : PointerRoot,
                           RevertToPointerRoot, CurrentTime);
            pointAt(program.place().center());
        }
        const unsigned long since = x->serverTime();
        (void)QTest::qWaitFor([&] { return x->serverTime() - since > 700; }, 10000);
    }
    unsigned long activeWindow() { return x->cardinalProperty(x->root(), "_NET_ACTIVE_WINDOW", "WINDOW"); }
};

// Focus events that reach a window, as its program hears them.
class FocusEvents {
public:
    FocusEvents(const QString& display, unsigned long window)
        : x(vld::XConnection::open(display.toLatin1().constData())) {
        XSelectInput(x->display(), window, FocusChangeMask);
        XSync(x->display(), False);
    }
    int count() {
        XSync(x->display(), False);
        for (XEvent event; XPending(x->display());) {
            XNextEvent(x->display(), &event);
            heard += event.type == FocusIn || event.type == FocusOut ? 1 : 0;
        }
        return heard;
    }

private:
    std::unique_ptr<vld::XConnection> x;
    int heard = 0;
};

// What a client of its own hears of a program's windows and of the keys typed on the display, in the
// order the server made them: whether the program showed a window of its own beside `window` (a dialog:
// put into a window manager's frame, or mapped where none manages it), and how many keys went out
// after that. The key that asks where keys go (`asking`) is none of a text's.
class KeysAfterADialog {
public:
    KeysAfterADialog(const QString& display, unsigned long window, unsigned asking)
        : x(vld::XConnection::open(display.toLatin1().constData())), window(window), asking(asking) {
        Display* dpy = x->display();
        idMask = xcb_get_setup(XGetXCBConnection(dpy))->resource_id_mask;
        XSelectInput(dpy, x->root(), SubstructureNotifyMask);
        int event = 0, error = 0, major = 2, minor = 2;
        if (XQueryExtension(dpy, "XInputExtension", &xiOpcode, &event, &error) &&
            XIQueryVersion(dpy, &major, &minor) == Success) {
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XISetMask(bits, XI_RawKeyPress);
            XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
            XISelectEvents(dpy, x->root(), &mask, 1);
        } else {
            ADD_FAILURE() << "the server tells no raw key events";
        }
        XSync(dpy, False);
    }
    bool shown() {
        hear();
        return dialog != 0;
    }
    int keysBefore() {
        hear();
        return before;
    }
    int keysAfter() {
        hear();
        return after;
    }

private:
    // A window of the program's other than `window`, by the base of its id.
    bool programs(unsigned long other) const {
        return (other & ~idMask) == (window & ~idMask) && other != window;
    }
    void hear() {
        Display* dpy = x->display();
        XSync(dpy, False);
        while (XPending(dpy)) {
            XEvent event;
            XNextEvent(dpy, &event);
            if (event.type == ReparentNotify && event.xreparent.parent != x->root() &&
                !event.xreparent.override_redirect && programs(event.xreparent.window) &&
                (event.xreparent.parent & ~idMask) != (window & ~idMask)) {
                dialog = dialog ? dialog : event.xreparent.window;
            } else if (event.type == MapNotify && event.xmap.event == x->root() &&
                       !event.xmap.override_redirect && programs(event.xmap.window)) {
                dialog = dialog ? dialog : event.xmap.window;
            } else if (event.type == GenericEvent && event.xcookie.extension == xiOpcode &&
                       XGetEventData(dpy, &event.xcookie)) {
                const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
                if (raw->evtype == XI_RawKeyPress && static_cast<unsigned>(raw->detail) != asking) {
                    ++(dialog ? after : before);
                }
                XFreeEventData(dpy, &event.xcookie);
            }
        }
    }

    std::unique_ptr<vld::XConnection> x;
    unsigned long window;
    unsigned asking;
    unsigned long idMask = 0;
    int xiOpcode = -1;
    unsigned long dialog = 0;
    int before = 0;
    int after = 0;
};

// 2,000 characters of several scripts: Latin, Greek, Cyrillic and Han.
QString mixedScripts() {
    QString text;
    for (int at = 0; at < 2000; ++at) {
        const int kind = at % 4;
        text += kind == 0   ? QChar('a' + at % 26)
                : kind == 1 ? QChar(0x3B1 + at % 24)
                : kind == 2 ? QChar(0x430 + at % 32)
                            : QChar(0x4E00 + at);
    }
    return text;
}

} // namespace

// A terminal with a program beneath it (a Tk text, or another terminal), killed at any moment of a
// paste once its first characters arrived, the pointer over the program beneath that gets the keys
// once the terminal's window is gone: not one character of the text reaches the program beneath, and
// the reply counts none that did not reach the terminal. The kill comes on the clock, as a person's
// does, whatever the helper is doing then. Afterwards the focus is where its keeper puts it, and keys
// typed then reach the program beneath: the window manager's next window, or PointerRoot, as the
// terminal's focus reverted to or as it was. The person moves the focus as they will meanwhile: a
// click into the program beneath, or a change a window manager stamped just before the text began,
// stops the text there, honest; a click into the terminal itself lets it go on to its end, and no round
// of keys gives the terminal focus events. A helper killed midway leaves the focus following the
// pointer as it found it.
TEST_F(ProgramsStacked, NoKeyOfATextReachesAProgramItDidNotBeginIn) {
    enum class Act { killTerminal, clickBeneath, clickTerminal, stampedBefore, killHelper };
    struct Row {
        Keeper keeper;
        RealProgram::Kind beneath;
        Act act;
        int afterMs; // after the terminal's first characters
    };
    std::vector<Row> rows;
    for (const Keeper keeper : {Keeper::openbox, Keeper::metacity, Keeper::set, Keeper::pointerRoot}) {
        for (const RealProgram::Kind kind : {RealProgram::tk, RealProgram::xterm}) {
            for (const int afterMs : {10, 150, 300}) {
                rows.push_back({keeper, kind, Act::killTerminal, afterMs});
            }
        }
        if (keeper == Keeper::openbox || keeper == Keeper::metacity) {
            rows.push_back({keeper, RealProgram::tk, Act::clickBeneath, 50});
            rows.push_back({keeper, RealProgram::xterm, Act::clickTerminal, 50});
        }
    }
    rows.push_back({Keeper::set, RealProgram::tk, Act::stampedBefore, 50});
    for (const int afterMs : {20, 150}) {
        rows.push_back({Keeper::pointerRoot, RealProgram::xterm, Act::killHelper, afterMs});
    }
    char16_t first = 0x5000;
    for (const Row& row : rows) {
        SCOPED_TRACE(QStringLiteral("%1, %2 beneath, act %3 %4 ms in")
                         .arg(name(row.keeper), RealProgram::name(row.beneath))
                         .arg(static_cast<int>(row.act))
                         .arg(row.afterMs)
                         .toStdString());
        std::unique_ptr<RealProgram> under, terminal;
        ASSERT_NO_FATAL_FAILURE(stack(row.keeper, row.beneath, under, terminal));
        const auto [focusBefore, revertBefore] = focus();
        FocusEvents focusEvents(server.display(), terminal->windowId());
        const unsigned long before = x->serverTime();

        // A person's click takes the window manager a while, the text long enough to be under way
        // still.
        const int length = row.act == Act::killTerminal || row.act == Act::killHelper ? 1000 : 4000;
        const QString text = han(length, first);
        first = static_cast<char16_t>(0x5000 + (first - 0x5000 + length) % 0x4000);
        helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return terminal->made() > 0; }, 30000))
            << "the helper replied " << QJsonDocument(helper->reply("t", 0)).toJson().toStdString();
        QTest::qWait(row.afterMs);
        switch (row.act) {
        case Act::killTerminal:
            ASSERT_TRUE(terminal->close());
            break;
        case Act::clickBeneath:
            // However long the window manager takes to act on the click, the text has keys still to
            // type once it has: the terminal reads none of them until then.
            terminal->halt();
            click(overBeneath);
            ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(under->windowId()); }, managerActsWithinMs));
            terminal->resume();
            break;
        case Act::clickTerminal:
            click(terminal->place().center());
            pointAt(overBeneath);
            break;
        case Act::stampedBefore:
            terminal->halt(); // the text has keys still to type once the change is made
            XSetInputFocus(x->display(), under->windowId(), RevertToPointerRoot, before);
            XSync(x->display(), False);
            terminal->resume();
            break;
        case Act::killHelper:
            ASSERT_TRUE(helper->stop(SIGKILL));
            break;
        }
        QJsonObject reply;
        if (row.act == Act::killHelper) {
            ASSERT_TRUE(vldtest::endSeen(server.display()));
            helper = std::make_unique<vldtest::HelperProcess>(server.display());
            ok({{"op", "release"}});
            reply = {{"ok", false}, {"error", "killed"}};
        } else {
            reply = helper->reply("t");
        }
        const QString read = terminal->take(0, 0);
        EXPECT_TRUE(text.startsWith(read)) << readsAs(read, text.left(read.size())).message();
        const std::optional<qsizetype> said =
            vldtest::typedBeforeStop(reply, text.size(), "The focus left the program the text began in");
        if (row.act == Act::clickTerminal) {
            EXPECT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
            EXPECT_TRUE(readsAs(read + terminal->take(text.size() - read.size()), text));
            EXPECT_EQ(focusEvents.count(), 0) << "focus events the terminal got";
        } else if (row.act == Act::killTerminal && reply.value("ok").toBool()) {
            // Typed whole before the kill.
        } else if (row.act != Act::killHelper) {
            ASSERT_TRUE(said) << reply.value("error").toString().toStdString();
            EXPECT_LE(read.size(), *said) << "the terminal read more than the reply says was typed";
        }

        // Where the focus went, and the keys typed next.
        if (row.act == Act::clickTerminal) {
            EXPECT_EQ(focus(), std::make_pair(focusBefore, revertBefore));
            ASSERT_TRUE(terminal->close());
        }
        if (managed()) {
            EXPECT_TRUE(
                QTest::qWaitFor([&] { return activeWindow() == under->windowId(); }, managerActsWithinMs))
                << "the window manager's active window is " << activeWindow();
            EXPECT_TRUE(QTest::qWaitFor([&] { return focusIn(under->windowId()); }, managerActsWithinMs));
        } else if (row.act == Act::stampedBefore) {
            EXPECT_EQ(focus(), std::make_pair(under->windowId(), int(RevertToPointerRoot)));
        } else {
            EXPECT_EQ(focus(),
                      std::make_pair(static_cast<unsigned long>(PointerRoot), int(RevertToPointerRoot)));
        }
        if (row.act == Act::killHelper) {
            ASSERT_TRUE(terminal->close());
        }
        ok({{"op", "text"}, {"text", "end\n"}});
        const QString there = readThrough(*under, "end\n");
        EXPECT_TRUE(there == "end\n") << there.size() - 4 << " characters reached the program beneath";
    }
}

// A terminal killed in the middle of a round of keys, after the server sent it the first of them: the
// server ends its connection as soon as it sees it gone, the helper's hold or not, and the rest of the
// round goes nowhere. The keys sent to it before count as typed (it may have read them before it
// ended), and no key reaches the program beneath. The helper is held back right after a key of the
// round until the server has handled all it was sent, the terminal has been killed, and the server has
// closed its connection.
TEST_F(ProgramsStacked, KeysAProgramReadBeforeItWasKilledInTheMiddleOfARoundCountAsTyped) {
    int xtest = 0, event = 0, error = 0;
    ASSERT_TRUE(XQueryExtension(x->display(), "XTEST", &xtest, &event, &error));
    helpThroughARelay();
    // Letters of the keyboard's own: each a press and a release, eight to a round.
    QString text;
    for (int at = 0; at < 400; ++at) {
        text += QChar('a' + at % 26);
    }
    for (const Keeper keeper : {Keeper::set, Keeper::pointerRoot}) {
        for (const int inRound : {1, 5, 8}) {
            SCOPED_TRACE(QStringLiteral("%1, killed after key %2 of a round")
                             .arg(name(keeper))
                             .arg(inRound)
                             .toStdString());
            std::unique_ptr<RealProgram> under, terminal;
            ASSERT_NO_FATAL_FAILURE(stack(keeper, RealProgram::xterm, under, terminal));
            const int before = 8 * 5 + inRound; // keys typed as the helper is held back
            relay->holdAfter(xtest, X_XTestFakeInput, 2 * before - 1);
            const LetThrough letThrough{*relay};
            helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
            ASSERT_TRUE(QTest::qWaitFor([&] { return relay->holding(); }, 30000));
            ASSERT_TRUE(vldtest::waitUntilAsleep(server.processId()));
            const std::size_t sockets = vldtest::socketsOf(server.processId()).size();
            terminal->end();
            const bool closed = QTest::qWaitFor(
                [&] { return vldtest::socketsOf(server.processId()).size() < sockets; }, 30000);
            relay->letThrough();
            ASSERT_TRUE(closed) << "the server kept the killed terminal's connection";
            const QJsonObject reply = helper->reply("t");
            const QString read = terminal->take(0, 0);
            EXPECT_TRUE(text.left(before).startsWith(read))
                << readsAs(read, text.left(read.size())).message();
            const std::optional<qsizetype> said =
                vldtest::typedBeforeStop(reply, text.size(), "The focus left the program the text began in");
            ASSERT_TRUE(said) << reply.value("error").toString().toStdString();
            EXPECT_EQ(*said, before);
            EXPECT_EQ(focus(),
                      std::make_pair(static_cast<unsigned long>(PointerRoot), int(RevertToPointerRoot)));
            ok({{"op", "text"}, {"text", "end\n"}});
            const QString there = readThrough(*under, "end\n");
            EXPECT_TRUE(there == "end\n") << there.size() - 4 << " characters reached the program beneath";
        }
    }
}

// With the focus following the pointer (PointerRoot, or the focus on the root window), a text typed
// into the window under the pointer stops once the person moves the pointer out of it, as their own
// keys would no longer reach it: honest about what it typed, and with the focus following the pointer
// again, so that the keys they type next go where they point. The text is under way still as the
// pointer moves: the terminal is stopped, the text waiting for it to read, or the helper is held back
// right after it let go of the server at the end of a round. The helper hears the move at once, in
// whatever wait: the person's keys typed right after it, while the terminal still reads nothing, go
// where the pointer is (the move comes here as the helper begins its first wait for the terminal,
// right after its first keys and the record of them).
TEST_F(ProgramsStacked, APointerMovedOutOfTheWindowATextTypesIntoStopsTheTextAndTakesTheKeys) {
    enum class Still { terminalStopped, helperHeld, typedAtOnce };
    const int length = 10 * carried(server.display()); // the text needs keys lent again, several times
    char16_t first = 0x5000;
    for (const Keeper keeper : {Keeper::pointerRoot, Keeper::rootWindow}) {
        for (const Still still : {Still::terminalStopped, Still::helperHeld, Still::typedAtOnce}) {
            SCOPED_TRACE(QStringLiteral("%1, %2")
                             .arg(name(keeper), still == Still::terminalStopped ? "the terminal stopped"
                                                : still == Still::helperHeld    ? "the helper held back"
                                                                                : "the person types at once")
                             .toStdString());
            // A helper of its own: it begins with nothing lent, and its first text changes the keymap
            // first for its first keys.
            helpThroughARelay();
            std::unique_ptr<RealProgram> under, terminal;
            ASSERT_NO_FATAL_FAILURE(stack(keeper, RealProgram::xterm, under, terminal));
            const std::pair<unsigned long, int> found = focus();
            const QString text = han(length, first);
            first = static_cast<char16_t>(first + length);
            const LetThrough letThrough{*relay};
            if (still == Still::typedAtOnce) {
                terminal->halt();
                int xkb = 0, event = 0, error = 0;
                ASSERT_TRUE(XQueryExtension(x->display(), "XKEYBOARD", &xkb, &event, &error));
                relay->holdAfter(xkb, X_kbSetMap);
            }
            helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
            if (still == Still::typedAtOnce) {
                ASSERT_TRUE(QTest::qWaitFor([&] { return relay->holding(); }, 30000));
                relay->letThroughAndHoldAfter(X_ChangeProperty);
                ASSERT_TRUE(QTest::qWaitFor([&] { return relay->holding(); }, 30000));
                pointAt(overBeneath);
                relay->letThrough();
                ASSERT_TRUE(vldtest::waitUntilAsleep(server.processId()));
                ASSERT_TRUE(vldtest::waitUntilAsleep(helper->processId()));
            } else {
                ASSERT_TRUE(QTest::qWaitFor([&] { return terminal->made() > 0; }, 30000));
                if (still == Still::terminalStopped) {
                    terminal->halt();
                    pointAt(overBeneath);
                } else {
                    relay->holdAfter(X_UngrabServer);
                    ASSERT_TRUE(QTest::qWaitFor([&] { return relay->holding(); }, 30000));
                    pointAt(overBeneath);
                    relay->letThrough();
                }
            }
            QJsonObject reply;
            if (still != Still::typedAtOnce) {
                reply = helper->reply("t");
            }
            for (const KeySym letter : {XK_q, XK_w, XK_e, XK_r, XK_t, XK_y}) {
                XTestFakeKeyEvent(x->display(), XKeysymToKeycode(x->display(), letter), True, CurrentTime);
                XTestFakeKeyEvent(x->display(), XKeysymToKeycode(x->display(), letter), False, CurrentTime);
            }
            XSync(x->display(), False);
            if (still == Still::typedAtOnce) {
                reply = helper->reply("t");
            }
            terminal->resume();
            const std::optional<qsizetype> said =
                vldtest::typedBeforeStop(reply, text.size(), "The focus left the program the text began in");
            ASSERT_TRUE(said) << reply.value("error").toString().toStdString();
            EXPECT_EQ(focus(), found);
            const QString there = readThrough(*under, "qwerty");
            EXPECT_EQ(there.toStdString(), "qwerty");
            QString read = terminal->take(*said);
            terminal->waitUntilIdle();
            read += terminal->take(0, 0);
            EXPECT_TRUE(readsAs(read, text.left(*said)));
        }
    }
}

// A window that closes as a text into it begins, killed or ended, under a window manager that gives
// the focus to the window beneath once it has gone: the text is not typed blind into that window. Where
// it began only once the window had gone, it goes whole, exact, into the window beneath, and the reply
// says so; else the window beneath gets none of it, and the reply counts no more than the window it
// began in got. Never "delivered" where nothing got it.
TEST_F(ProgramsStacked, ATextWhoseWindowClosesAsItBeginsIsTypedIntoNoOtherBlind) {
    keptBy(Keeper::openbox);
    int run = 0;
    char16_t first = 0x5000;
    for (const RealProgram::Kind top : {RealProgram::xterm, RealProgram::st, RealProgram::tk}) {
        for (const RealProgram::Kind kind : {RealProgram::xterm, RealProgram::tk}) {
            for (const int signal : {SIGKILL, SIGTERM}) {
                const int afterMs = 20 * (run++ % 4);
                SCOPED_TRACE(QStringLiteral("%1 over %2, %3 %4 ms after the request")
                                 .arg(RealProgram::name(top), RealProgram::name(kind), strsignal(signal))
                                 .arg(afterMs)
                                 .toStdString());
                const std::unique_ptr<RealProgram> under = beneath(kind);
                ASSERT_TRUE(under->ready());
                const std::unique_ptr<RealProgram> closing = onTop(top);
                ASSERT_TRUE(closing->ready());
                giveKeys(*closing);
                const QString text = han(800, first);
                first = static_cast<char16_t>(0x5000 + (first - 0x5000 + 800) % 0x4000);
                helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
                QTest::qWait(afterMs);
                ASSERT_TRUE(closing->close(signal));
                const QJsonObject reply = helper->reply("t");
                ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(under->windowId()); }, managerActsWithinMs));
                ok({{"op", "text"}, {"text", "end\n"}});
                const QString there = readThrough(*under, "end\n");
                const QString read = closing->take(0, 0);
                EXPECT_TRUE(text.startsWith(read)) << readsAs(read, text.left(read.size())).message();
                if (there == text + "end\n" && read.isEmpty()) {
                    EXPECT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
                    continue; // begun once the window had gone: the program beneath had the keys then
                }
                EXPECT_TRUE(there == "end\n")
                    << there.size() - 4 << " characters reached the program beneath";
                if (reply.value("ok").toBool()) {
                    EXPECT_FALSE(read.isEmpty()) << "delivered, and nothing got it";
                } else {
                    // Begun as the window manager held the focus on a window of its own, between the
                    // window that closed and the one beneath: no program had the keys then.
                    const std::optional<qsizetype> said =
                        vldtest::typedBeforeStop(reply, text.size(),
                                                 "The focus left the program the text began in|The keys "
                                                 "would go to no program's window");
                    ASSERT_TRUE(said) << reply.value("error").toString().toStdString();
                    EXPECT_LE(read.size(), *said) << "the program read more than the reply says was typed";
                }
            }
        }
    }
}

// A dialog of the program typed into takes the keyboard in the middle of a text, as one does that
// opens on a key, or on a timer (a save prompt, a file dialog): it is another window than the text
// began in, and the rest of the text does not go into it. The text stops, honest about what it
// typed; nothing typed once the dialog has the focus reaches it. Keys the program had already taken
// in when it opened the dialog are its own to route: Tk hands them to its focus, the dialog's text
// then, and Qt to its active window, the dialog once shown, or drops them for the window its dialog
// blocks. What reached the program of the text is no more than the reply counts.
TEST_F(ProgramsStacked, ATextStopsWhereADialogOfItsOwnProgramTakesTheFocus) {
    {
        SCOPED_TRACE("Tk, the program giving its dialog the focus itself");
        keptBy(Keeper::set);
        RealProgram::Options dialog;
        // The dialog's text writes what it reads to the same file ("%%" is a binding's own "%"). It is
        // shown at once, not once Tk next sits idle: a text that keeps Tk busy would never see it.
        dialog.onKey = "if {[incr ::keys] == 30} {toplevel .d; text .d.t -width 30 -height 5; pack .d.t; "
                       "update idletasks; bind .d.t <Key> {+puts -nonewline $out %%A; flush $out}; "
                       "focus -force .d.t}";
        RealProgram program(RealProgram::tk, server.display(), dialog);
        ASSERT_TRUE(program.ready());
        const QString text = han(2000, 0x5000);
        const QJsonObject reply = call({{"op", "text"}, {"text", text}});
        const std::optional<qsizetype> said =
            vldtest::typedBeforeStop(reply, text.size(), "The focus left the program the text began in");
        ASSERT_TRUE(said) << QJsonDocument(reply).toJson().toStdString();
        program.waitUntilIdle();
        const QString read = program.take(0, 0);
        EXPECT_LE(read.size(), *said);
        EXPECT_TRUE(text.startsWith(read)) << readsAs(read, text.left(read.size())).message();
    }
    {
        SCOPED_TRACE("Qt, the window manager giving its dialog the focus");
        keptBy(Keeper::openbox);
        vldtest::QtProgram::Options dialog;
        dialog.dialogAfterMs = 50;
        vldtest::QtProgram program(server.display(), dialog);
        ASSERT_TRUE(program.ready());
        ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(program.windowId()); }, managerActsWithinMs));
        QString text;
        for (int at = 0; at < 2000; ++at) {
            text += at % 7 == 6 ? QChar(0x4E00 + at) : QChar('a' + at % 26);
        }
        const QJsonObject reply = call({{"op", "text"}, {"text", text}});
        const std::optional<qsizetype> said =
            vldtest::typedBeforeStop(reply, text.size(), "The focus left the program the text began in");
        ASSERT_TRUE(said) << QJsonDocument(reply).toJson().toStdString();
        EXPECT_TRUE(program.dialogShown());
        const QString read = program.field();
        EXPECT_LE(read.size(), *said);
        EXPECT_TRUE(text.startsWith(read)) << readsAs(read, text.left(read.size())).message();
        // Only keys typed before the stop that Qt had not read as it showed its dialog, after those
        // its field holds.
        const QString routed = program.dialogField();
        EXPECT_TRUE(routed.isEmpty() || text.left(*said).indexOf(routed, read.size()) >= 0)
            << "keys of the text reached the dialog: " << routed.toStdString() << " after " << read.size()
            << " of " << *said << " typed";
    }
}

// A program that shows a dialog of its own soon after a text began (a prompt on a timer), 2,000 characters
// of several scripts: the dialog is another window than the text began in, whether or not the focus
// moves to it. Qt asks the window manager to activate its dialog where the desktop tells it one would
// (else it sets the focus itself), and hands the keys it reads to its active window, the dialog once
// it shows, or drops them for the window its dialog blocks: where the manager does not act on its
// request (one that keeps the focus from a window asking for it, or has ended and left its word on the
// root window), the focus stays on the window the text began in all the while. A Tk program's dialog
// takes a grab of the keyboard a while after it shows, and the program drops the keys it reads under
// the grab that were sent to its main window. Once the program has shown its dialog, as the server
// tells, no key of the text goes out: the text stops, and says how many it typed before. What the
// program had not read as it showed it is its own to route: what reached Qt's windows is no more than
// the reply counts, in the order typed; Tk, which reads what came before its dialog showed before it
// takes its grab, has every key the reply counts in its main window, and none in its dialog.
TEST_F(ProgramsStacked, NoKeyOfATextGoesOutOnceItsProgramShowsADialog) {
    const QString text = mixedScripts();
    struct Row {
        Keeper keeper;
        bool askedInVain; // the root window names a manager that activates windows, and none runs
    };
    for (const Row row : {Row{Keeper::set, true}, Row{Keeper::set, false}, Row{Keeper::metacity, false},
                          Row{Keeper::openbox, false}}) {
        SCOPED_TRACE(QStringLiteral("%1%2")
                         .arg(name(row.keeper), row.askedInVain ? ", asked to activate in vain" : "")
                         .toStdString());
        ASSERT_NO_FATAL_FAILURE(keptBy(row.keeper));
        Display* dpy = x->display();
        const Atom supported = XInternAtom(dpy, "_NET_SUPPORTED", False);
        if (row.askedInVain) {
            const Atom activates = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
            XChangeProperty(dpy, x->root(), supported, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&activates), 1);
        } else if (!managed()) {
            XDeleteProperty(dpy, x->root(), supported);
        }
        XSync(dpy, False);
        vldtest::QtProgram::Options options;
        options.dialogAfterMs = 100;
        vldtest::QtProgram program(server.display(), options);
        ASSERT_TRUE(program.ready());
        if (!managed()) {
            XSetInputFocus(dpy, program.windowId(), RevertToPointerRoot, CurrentTime);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(program.windowId()); }, managerActsWithinMs));
        KeysAfterADialog keys(server.display(), program.windowId(), vldtest::askingKey(server.display()));
        const QJsonObject reply = call({{"op", "text"}, {"text", text}});
        const std::optional<qsizetype> said =
            vldtest::typedBeforeStop(reply, text.size(), "The focus left the program the text began in");
        ASSERT_TRUE(said) << QJsonDocument(reply).toJson().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return keys.shown(); }, 30000));
        EXPECT_EQ(keys.keysAfter(), 0) << "keys of the text went out after its program showed its dialog, "
                                       << keys.keysBefore() << " before";
        program.waitUntilIdle();
        const QString read = program.field();
        const QString routed = program.dialogField();
        EXPECT_TRUE(text.startsWith(read)) << readsAs(read, text.left(read.size())).message();
        EXPECT_LE(read.size() + routed.size(), *said);
        EXPECT_TRUE(routed.isEmpty() || text.left(*said).indexOf(routed, read.size()) >= 0)
            << "keys of the text reached the dialog: " << routed.size() << " after " << read.size() << " of "
            << *said << " typed";
    }
    for (const Keeper keeper : {Keeper::set, Keeper::openbox}) {
        SCOPED_TRACE(QStringLiteral("Tk, %1").arg(name(keeper)).toStdString());
        ASSERT_NO_FATAL_FAILURE(keptBy(keeper));
        const QString many = han(2000, 0x5000);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString dialogFile = folder.filePath("dialog");
        // Its dialog shows at once, and takes a grab of the keyboard once it shows, the program busy a
        // while before (a loaded machine): keys that come meanwhile it reads with the grab taken, and
        // drops. It lets go two seconds later.
        RealProgram::Options options;
        options.focused = !managed();
        options.before =
            QStringLiteral("proc opendialog {} {\n"
                           "  toplevel .d; text .d.t -width 30 -height 5; pack .d.t\n"
                           "  set ::dialogOut [open {%1} w]; fconfigure $::dialogOut -encoding utf-8\n"
                           "  bind .d.t <Key> {+puts -nonewline $::dialogOut %A; flush $::dialogOut}\n"
                           "  update idletasks; tkwait visibility .d; after 300\n"
                           "  grab -global .d.t; focus .d.t; after 2000 {grab release .d.t}\n"
                           "}")
                .arg(dialogFile);
        options.onKey = "if {[incr ::keys] == 100} opendialog";
        RealProgram program(RealProgram::tk, server.display(), options);
        ASSERT_TRUE(program.ready());
        if (managed()) {
            ASSERT_NO_FATAL_FAILURE(giveKeys(program));
        }
        KeysAfterADialog keys(server.display(), program.windowId(), vldtest::askingKey(server.display()));
        const QJsonObject reply = call({{"op", "text"}, {"text", many}});
        const std::optional<qsizetype> said =
            vldtest::typedBeforeStop(reply, many.size(), "The focus left the program the text began in");
        ASSERT_TRUE(said) << QJsonDocument(reply).toJson().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return keys.shown(); }, 30000));
        EXPECT_EQ(keys.keysAfter(), 0) << "keys of the text went out after its program showed its dialog, "
                                       << keys.keysBefore() << " before";
        program.waitUntilIdle();
        EXPECT_TRUE(readsAs(program.take(0, 0), many.left(*said)));
        QFile routed(dialogFile);
        EXPECT_TRUE(!routed.open(QIODevice::ReadOnly) || routed.readAll().isEmpty())
            << "keys of the text reached the dialog";
    }
}

// A click of the helper's own into another program's window, and a text sent right after it, as a
// person clicks into a window and pastes: the text goes where the click sent the keys, once the
// window manager has acted on it, however slow it is to (stopped here for longer than a text waits
// for the focus to follow a click where the window manager is not seen behind, as a loaded machine
// keeps it waiting). Nothing of it reaches the window the click left.
TEST_F(ProgramsStacked, ATextRightAfterTheHelpersOwnClickGoesWhereTheClickSentTheKeys) {
    char16_t first = 0x5000;
    for (const Keeper keeper : {Keeper::openbox, Keeper::metacity}) {
        SCOPED_TRACE(name(keeper));
        ASSERT_NO_FATAL_FAILURE(keptBy(keeper));
        const std::unique_ptr<RealProgram> left = start(RealProgram::xterm, QRect(20, 20, 360, 300));
        ASSERT_TRUE(left->ready());
        const std::unique_ptr<RealProgram> right = start(RealProgram::xterm, QRect(420, 20, 360, 300));
        ASSERT_TRUE(right->ready());
        giveKeys(*left);
        const QPoint into = right->place().center();
        const QString text = han(20, first) + "\n";
        first = static_cast<char16_t>(first + 20);
        const auto managerId = static_cast<pid_t>(manager->processId());
        ::kill(managerId, SIGSTOP);
        helper->send({{"id", "c"},
                      {"op", "pointer"},
                      {"x", double(into.x()) / width},
                      {"y", double(into.y()) / height},
                      {"action", "click"}});
        helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
        const unsigned long since = x->serverTime();
        (void)QTest::qWaitFor([&] { return x->serverTime() - since > 1500; }, 10000);
        ::kill(managerId, SIGCONT);
        EXPECT_TRUE(helper->reply("c").value("ok").toBool());
        expectTypedAndRead(helper->reply("t"), text,
                           [&](int timeoutMs) { return right->take(text.size(), timeoutMs); });
        left->waitUntilIdle();
        EXPECT_EQ(left->take(0, 0).toStdString(), "") << "keys of the text reached the window the click left";
    }
}

// A click of the helper's own into a window that takes no focus (a clock: its hints say so, and it
// asks for none): metacity gives the focus to the window's frame, a window of its own, and the keys
// would go to whatever lies under the pointer inside it. No program has the keys: a text sent then
// stops at once and says so, and nothing of it reaches the program that had them before the click.
TEST_F(ProgramsStacked, ATextWithTheFocusOnTheWindowManagersFrameTypesNothing) {
    ASSERT_NO_FATAL_FAILURE(keptBy(Keeper::metacity));
    const std::unique_ptr<RealProgram> terminal = start(RealProgram::xterm, QRect(20, 20, 360, 300));
    ASSERT_TRUE(terminal->ready());
    QProcess clock;
    clock.start("xclock", {"-display", server.display(), "-title", "a clock", "-geometry", "200x200+450+40"});
    ASSERT_TRUE(clock.waitForStarted(10000));
    struct Ended {
        QProcess& process;
        ~Ended() {
            process.kill();
            process.waitForFinished(10000);
        }
    } ended{clock};
    unsigned long face = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (face = vldtest::findTitled(x->display(), x->root(), "a clock", 2)) != 0; },
        managerActsWithinMs));
    giveKeys(*terminal);
    QRect onScreen;
    {
        Window child = None;
        int rootX = 0, rootY = 0;
        XTranslateCoordinates(x->display(), face, x->root(), 0, 0, &rootX, &rootY, &child);
        onScreen = QRect(rootX, rootY, 200, 200);
    }
    const QPoint into = onScreen.center();
    ok(pointer(double(into.x()) / width, double(into.y()) / height, "click"));
    const unsigned long manager = x->clientOf(x->windowManagerWindow());
    ASSERT_NE(manager, 0u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return x->clientOf(focus().first) == manager; }, managerActsWithinMs))
        << "the window manager did not give the focus to a window of its own";
    const QString text = QStringLiteral("abc你好\n");
    EXPECT_TRUE(vldtest::stoppedShort(call({{"op", "text"}, {"text", text}}), text.size(),
                                      "The keys would go to no program's window", 0));
    terminal->waitUntilIdle();
    EXPECT_EQ(terminal->take(0, 0).toStdString(), "") << "keys of the text reached the window the click left";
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
