#include "DisplayRelay.h"
#include "InputFixture.h"
#include "RealProgram.h"
#include "WindowManager.h"
#include "XConnection.h"
#include "XvfbServer.h"

#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>

#include <X11/Xlib.h>
#include <X11/extensions/XKB.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using vldtest::carried;
using vldtest::expectTypedAndRead;
using vldtest::han;
using vldtest::keyboard;
using vldtest::latin1Letters;
using vldtest::readsAs;
using vldtest::RealProgram;
using vldtest::stoppedShort;
using vldtest::typed;
using vldtest::typedBeforeStop;
using vldtest::XvfbServer;

namespace {

const QString noSign = QStringLiteral("The focused program gives no sign of reading its keys");

// Texts into programs that show in different ways that they have read their keys (by answering pings,
// by redrawing pixels they are asked to) or not at all, and into programs that read only part of what
// a lent key carries.
struct SignsOfReading : vldtest::InputFixture {
    static QJsonObject text(const QString& text) { return {{"op", "text"}, {"text", text}}; }
    void typesInto(RealProgram& program, const QString& sent) {
        expectTypedAndRead(call(text(sent)), sent,
                           [&](int timeoutMs) { return program.take(sent.size(), timeoutMs); });
    }
    // The helper is replaced by a new one, which knows nothing of the programs typed into before.
    void restartHelper() {
        ASSERT_EQ(helper->finish(), 0);
        EXPECT_TRUE(vldtest::keyboardAsFound(server.display(), keymapAsFound));
        helper = std::make_unique<vldtest::HelperProcess>(server.display());
    }
};

} // namespace

// st inside tabbed, its second tab opened and the first shown again, as a person works. A text's keys
// reach st while its own requests stay on their way to the server (a relay holds them from its first
// look at the text's keymap on, as a loaded machine may keep them): meanwhile st's whole window is
// drawn each time the helper asks st to redraw part of it, as a copy st sent before it reached the
// question draws it (st copies its whole window after every batch of events it handles). No such
// drawing tells what st has read: the keys are not lent again before st answers for itself, and once
// st goes on, it reads every character the reply says was typed, right.
TEST_F(SignsOfReading, StInsideTabbedHeldBackReadsRightWhateverDrawsItsWindowMeanwhile) {
    recorder.reset(); // nothing of the test's own lies under the programs
    vldtest::WindowManager manager(server.display(), vldtest::WindowManager::openbox);
    ASSERT_TRUE(manager.ready());
    const std::unique_ptr<vld::XConnection> x =
        vld::XConnection::open(server.display().toLatin1().constData());
    ASSERT_TRUE(x);
    Display* dpy = x->display();
    vldtest::Tabbed tabbed(server.display());
    const unsigned long frame = tabbed.frame();
    ASSERT_NE(frame, 0u);
    vldtest::DisplayRelay relay(server.display());
    ASSERT_TRUE(relay.started());
    RealProgram::Options inside;
    inside.before = "stty -icanon;";
    inside.into = frame;
    inside.focused = false;
    RealProgram::Options held = inside;
    held.connectTo = relay.display();
    RealProgram first(RealProgram::st, server.display(), held);
    ASSERT_TRUE(first.ready());
    RealProgram second(RealProgram::st, server.display(), inside);
    ASSERT_TRUE(second.ready());
    auto focusIn = [&](unsigned long window) {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(dpy, &focus, &revert);
        return focus == window;
    };
    // Picked in a task bar, tabbed gives the focus to its newest tab; its Ctrl+Shift+H shows the one
    // before.
    XEvent activate{};
    activate.xclient.type = ClientMessage;
    activate.xclient.window = frame;
    activate.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    activate.xclient.format = 32;
    activate.xclient.data.l[0] = 2;
    activate.xclient.data.l[1] = static_cast<long>(x->serverTime());
    XSendEvent(dpy, x->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &activate);
    XSync(dpy, False);
    ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(second.windowId()); }, 30000));
    const KeySym keys[] = {XK_Control_L, XK_Shift_L, XK_h};
    for (const bool down : {true, false}) {
        for (const KeySym key : keys) {
            XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), down, CurrentTime);
        }
    }
    XSync(dpy, False);
    ASSERT_TRUE(QTest::qWaitFor([&] { return focusIn(first.windowId()); }, 30000));
    typesInto(first, han(40, 0x7000));
    // The helper's questions to st, heard as st hears them.
    XSelectInput(dpy, first.windowId(), ExposureMask);
    XSync(dpy, False);
    auto asked = [&] {
        bool any = false;
        while (XPending(dpy)) {
            XEvent got;
            XNextEvent(dpy, &got);
            any = any || (got.type == Expose && got.xexpose.send_event);
        }
        return any;
    };
    asked();
    vldtest::KeymapChanges changes(server.display());
    ASSERT_TRUE(changes.ready());
    int xkb = 0, event = 0, error = 0;
    ASSERT_TRUE(XQueryExtension(dpy, "XKEYBOARD", &xkb, &event, &error));
    relay.holdAfter(xkb, X_kbGetMap);
    const QString sent = han(600);
    helper->send({{"id", "t"}, {"op", "text"}, {"text", sent}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.holding(); }, 30000));
    // Each question is answered by another client's drawing of st's whole window, until the keys are
    // lent again twice (st reads on until it looks up the first change, a request the relay holds), or
    // the text ends.
    const int lent = changes.count();
    const GC gc = XCreateGC(dpy, first.windowId(), 0, nullptr);
    QJsonObject reply;
    for (int question = 0; question < 100; ++question) {
        bool seen = false;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                seen = asked();
                reply = seen || changes.count() > lent + 1 ? QJsonObject() : helper->reply("t", 0);
                return seen || changes.count() > lent + 1 || !reply.isEmpty();
            },
            30000));
        if (!seen) {
            break;
        }
        XFillRectangle(dpy, first.windowId(), gc, 0, 0, 10000, 10000);
        XSync(dpy, False);
    }
    XFreeGC(dpy, gc);
    relay.letThrough();
    if (reply.isEmpty()) {
        reply = helper->reply("t");
    }
    const std::optional<qsizetype> said = typedBeforeStop(reply, sent.size());
    ASSERT_TRUE(reply.value("ok").toBool() || said) << reply.value("error").toString().toStdString();
    const QString typedOut = reply.value("ok").toBool() ? sent : sent.left(*said);
    EXPECT_TRUE(readsAs(first.take(typedOut.size()), typedOut));
    tabbed.end();
}

// Tk answers pings in turn with its events, though its window does not say it takes them. Counts in
// corners of its window, redrawn with every key as it arrives, draw what an exposure of those corners
// would ask: only its answers to pings tell what it has read, and every character reads right.
TEST_F(SignsOfReading, TkReadsRightWhateverItDrawsInItsCornersAsKeysArrive) {
    const struct {
        const char* corners;
        QStringList anchors; // where the counts are placed, as Tk names them
    } rows[] = {
        {"bottom right", {"se"}},
        {"top left", {"nw"}},
        {"every corner", {"nw", "ne", "sw", "se"}},
    };
    char16_t first = 0x5000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.corners);
        RealProgram::Options counting;
        counting.before = "pack configure .t -fill both -expand 1; .t configure -wrap char";
        for (const QString& anchor : row.anchors) {
            const double x = anchor.contains('e') ? 1 : 0, y = anchor.contains('s') ? 1 : 0;
            counting.before += QStringLiteral("; label .%1 -width 6; place .%1 -relx %2 -rely %3 -anchor %1")
                                   .arg(anchor)
                                   .arg(x)
                                   .arg(y);
            counting.onKey += QStringLiteral(".%1 configure -text $::keys; ").arg(anchor);
        }
        counting.onKey = "incr ::keys; " + counting.onKey + "update idletasks";
        RealProgram program(RealProgram::tk, server.display(), counting);
        ASSERT_TRUE(program.ready());
        for (int texts = 0; texts < 3; ++texts) {
            typesInto(program, han(400, first));
            first += 400;
        }
    }
}

// A Tk key handler that takes a while over each character leaves the keys after it unread for that
// long. Tk answers each ping once it has read the keys before it, however late: a text of more than
// the keys carry waits for those answers, from a helper that types into it first and from one that
// finds it typed into before. It is never taken for a program that does not respond.
TEST_F(SignsOfReading, TkWhoseKeyHandlerTakesLongReadsALongTextRight) {
    const int beyondTheKeys = carried(server.display()) + 20;
    const struct {
        const char* takes;
        const char* onKey;
        int length;
    } rows[] = {
        // Modifiers (Shift) pass at once.
        {"40 ms", "if {[string length %A]} {after 40}", 400},
        {"80 ms", "if {[string length %A]} {after 80}", beyondTheKeys},
    };
    char16_t first = 0x5000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.takes);
        RealProgram::Options slow;
        slow.onKey = row.onKey;
        RealProgram program(RealProgram::tk, server.display(), slow);
        ASSERT_TRUE(program.ready());
        for (const char* helperIs : {"a fresh helper", "a later helper"}) {
            SCOPED_TRACE(helperIs);
            restartHelper();
            typesInto(program, han(row.length, first));
            first += static_cast<char16_t>(row.length);
        }
    }
}

// A window that takes no pings, answers none and draws nothing (an input-only window) can give no
// sign of reading its keys. Nothing is guessed by time within a text: the text stops once the keys
// are all used, says how far it got, and every character it typed reads right.
TEST_F(SignsOfReading, ATextIntoAProgramThatGivesNoSignStopsWhenTheKeysAreUsed) {
    recorder->setTakesPings(false);
    recorder->setAnswersPings(false);
    const QString sent = han(carried(server.display()) + 20, 0x5000);
    const QJsonObject reply = call(text(sent));
    ASSERT_TRUE(stoppedShort(reply, sent.size(), noSign));
    const qsizetype typedThere = *typedBeforeStop(reply, sent.size(), noSign);
    EXPECT_GE(typedThere, carried(server.display())) << "a free place was left unused";
    EXPECT_TRUE(readsAs(typed(recorder->takeTyped(typedThere)), sent.left(typedThere)));
    EXPECT_EQ(typed(recorder->drain()).toStdString(), "");
}

// The same program, two texts sent one right after the other: each would fit the keys on its own, not
// both. The keys the first took are not known to be read as the second begins: the second takes every
// place still free, then stops and says how far it got.
TEST_F(SignsOfReading, ASecondTextRightAfterIntoAProgramThatGivesNoSignStopsAndSaysHowFarItGot) {
    recorder->setTakesPings(false);
    recorder->setAnswersPings(false);
    const int round = carried(server.display());
    const QString firstText = han(round - 20, 0x5000), secondText = han(60, 0x6000);
    helper->send({{"id", "1"}, {"op", "text"}, {"text", firstText}});
    helper->send({{"id", "2"}, {"op", "text"}, {"text", secondText}});
    const QJsonObject firstReply = helper->reply("1");
    EXPECT_TRUE(firstReply.value("ok").toBool()) << firstReply.value("error").toString().toStdString();
    const QJsonObject secondReply = helper->reply("2");
    ASSERT_TRUE(stoppedShort(secondReply, secondText.size(), noSign));
    const qsizetype typedThere = *typedBeforeStop(secondReply, secondText.size(), noSign);
    EXPECT_EQ(typedThere, round - firstText.size()) << "places still free";
    const QString sent = firstText + secondText.left(typedThere);
    EXPECT_TRUE(readsAs(typed(recorder->takeTyped(sent.size())), sent));
    EXPECT_EQ(typed(recorder->drain()).toStdString(), "");
}

// Terminals with Xlib's keyboard extension turned off read keys through the core keymap, which shows
// the first two groups of a key right and the others as one of those. A text of no more characters
// than those groups carry reads right; so does one of Cyrillic with capitals alone on their keys (the
// core keymap reads a capital alone as its small letter), on a keyboard of two layouts.
TEST_F(SignsOfReading, ATerminalThatReadsTheCoreKeymapReadsItsCharactersRight) {
    const struct {
        const char* keyboard;
        const char* layouts; // set before the text, where given
        QString text;
    } texts[] = {
        {"one layout", nullptr, han(70, 0x5000) + "\n"},
        {"two layouts, the second Russian", "us,ru", QStringLiteral("привет hello ЖЁ\n")},
    };
    for (const auto& row : texts) {
        SCOPED_TRACE(row.keyboard);
        if (row.layouts) {
            // Between helpers, as the person switches layouts with no text under way: each helper
            // leaves the keymap it found. (The recorder stays connected: the server would start over,
            // keymap and all, once its last client left.)
            ASSERT_EQ(helper->finish(), 0);
            ASSERT_TRUE(vldtest::keyboardAsFound(server.display(), keymapAsFound));
            QProcess layouts;
            layouts.start("setxkbmap", {"-display", server.display(), "-layout", row.layouts});
            ASSERT_TRUE(layouts.waitForFinished(10000));
            ASSERT_EQ(layouts.exitCode(), 0);
            keymapAsFound = keyboard(server.display());
            helper = std::make_unique<vldtest::HelperProcess>(server.display());
        }
        for (const RealProgram::Kind kind : {RealProgram::st, RealProgram::xterm}) {
            SCOPED_TRACE(RealProgram::name(kind));
            RealProgram::Options core;
            core.environment = QStringList{"XKB_DISABLE=1"};
            RealProgram terminal(kind, server.display(), core);
            ASSERT_TRUE(terminal.ready());
            typesInto(terminal, row.text);
        }
    }
}

// Ten short texts sent one right after another, as a person typing through an input method sends a
// word at a time, into programs that give no sign of reading: xedit, and a terminal whose window is
// covered whole, so that nothing it draws shows. Each text takes places still free while the program
// has the keys before it to read: every one is typed, and reads right.
TEST_F(SignsOfReading, ShortTextsOneRightAfterAnotherIntoAProgramThatGivesNoSignAreEachTyped) {
    vldtest::Cover cover(server.display());
    const QString letters = latin1Letters(30); // xedit reads no Han
    for (const RealProgram::Kind kind : {RealProgram::xedit, RealProgram::xterm}) {
        SCOPED_TRACE(RealProgram::name(kind));
        RealProgram program(kind, server.display());
        ASSERT_TRUE(program.ready());
        if (kind == RealProgram::xterm) {
            cover.lieOver(QRect(0, 0, width, height));
        }
        QString sent;
        for (int word = 0; word < 10; ++word) {
            QString text = QStringLiteral("é") + (kind == RealProgram::xedit
                                                      ? letters.mid(3 * word, 3)
                                                      : han(3, static_cast<char16_t>(0x5000 + 3 * word)));
            if (word == 9) {
                text += '\n';
            }
            helper->send({{"id", QString::number(word)}, {"op", "text"}, {"text", text}});
            sent += text;
        }
        for (int word = 0; word < 10; ++word) {
            const QJsonObject reply = helper->reply(QString::number(word));
            EXPECT_TRUE(reply.value("ok").toBool())
                << word << ": " << reply.value("error").toString().toStdString();
        }
        if (kind == RealProgram::xedit) {
            program.save();
        }
        EXPECT_TRUE(readsAs(program.take(sent.size()), sent));
        cover.remove();
    }
}

// Texts into programs that read the core keymap, after texts before them: each of at most four
// different characters on each spare key reads right, as its places are of the first two groups, those
// the core keymap shows, while places there are free or read. So does one of Cyrillic after a text of
// more different characters than those groups carry, on a keyboard of two layouts, and texts of Han and
// of Cyrillic in turn, each taking places the one before it took, and one sent while the program is
// stopped. Tk looks each key up as it takes it off its connection, before it has handled the keymap
// changes that came ahead of the key. (Each text is sent once the helper has heard the program read the
// last.)
TEST_F(SignsOfReading, AProgramThatReadsTheCoreKeymapReadsRightAfterEarlierTexts) {
    ASSERT_EQ(helper->finish(), 0);
    QProcess layouts;
    layouts.start("setxkbmap", {"-display", server.display(), "-layout", "us,ru"});
    ASSERT_TRUE(layouts.waitForFinished(10000));
    ASSERT_EQ(layouts.exitCode(), 0);
    keymapAsFound = keyboard(server.display());
    helper = std::make_unique<vldtest::HelperProcess>(server.display());
    const int round = carried(server.display()), corePlaces = round / 2;
    const QString cyrillic = QStringLiteral("Съешь же ещё этих мягких французских булок, да выпей чаю\n");
    char16_t first = 0x5000;
    for (const RealProgram::Kind kind : {RealProgram::xterm, RealProgram::tk}) {
        SCOPED_TRACE(RealProgram::name(kind));
        RealProgram::Options core;
        core.environment = QStringList{"XKB_DISABLE=1"};
        RealProgram program(kind, server.display(), core);
        ASSERT_TRUE(program.ready());
        auto readAll = [&] {
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return !vldtest::helpersWaitForReaders(server.display()); }, 30000))
                << "the helper heard no answer";
        };
        for (const int length : {10, corePlaces - 6, corePlaces / 2, corePlaces / 2}) {
            SCOPED_TRACE(length);
            typesInto(program, han(length, first) + "\n");
            first += static_cast<char16_t>(length);
            readAll();
        }
        const QString many = han(round + 100, first) + "\n";
        first += static_cast<char16_t>(round + 100);
        EXPECT_TRUE(call(text(many)).value("ok").toBool());
        program.take(many.size()); // beyond what the core keymap shows
        readAll();
        typesInto(program, QStringLiteral("привет hello ЖЁ\n"));
        readAll();
        for (int turn = 0; turn < 6; ++turn) {
            SCOPED_TRACE(turn);
            const int length = 10 + 4 * turn;
            typesInto(program, han(length, first) + "\n");
            first += static_cast<char16_t>(length);
            readAll();
            typesInto(program, cyrillic);
            readAll();
        }
        // Stopped as a text begins, and continued a second later: it reads the keymap change and the
        // keys after it at once.
        const QString late = han(20, first) + "\n";
        first += 20;
        expectTypedAndRead(textWhileStopped(program, late, 1000), late,
                           [&](int timeoutMs) { return program.take(late.size(), timeoutMs); });
    }
}

// Tk reading the core keymap, stopped before a text and left so: the keys wait for its answer after the
// keymap change, and the text stops before any of them and says it is not responding. Continued, it
// reads the next text right, and nothing of the one that stopped.
TEST_F(SignsOfReading, ATkThatReadsTheCoreKeymapAndStaysStoppedIsTypedNothing) {
    RealProgram::Options core;
    core.environment = QStringList{"XKB_DISABLE=1"};
    RealProgram program(RealProgram::tk, server.display(), core);
    ASSERT_TRUE(program.ready());
    typesInto(program, han(10, 0x5000) + "\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vldtest::helpersWaitForReaders(server.display()); }, 30000))
        << "the helper heard no answer";
    const QString stopped = han(10, 0x6000) + "\n";
    program.pause();
    const QJsonObject reply = call(text(stopped));
    program.resume();
    EXPECT_TRUE(stoppedShort(reply, stopped.size(), "The focused program is not responding", 0));
    typesInto(program, han(10, 0x7000) + "\n");
}

namespace {

// Where `rect` lies over `window`'s corner or middle, `rect` being `size`.
QRect over(const QRect& window, const QString& where, QSize size) {
    const int right = window.right() - size.width() / 2, bottom = window.bottom() - size.height() / 2;
    const int left = window.left() - size.width() / 2, top = window.top() - size.height() / 2;
    const QPoint at = where == "top left"      ? QPoint(left, top)
                      : where == "top right"   ? QPoint(right, top)
                      : where == "bottom left" ? QPoint(left, bottom)
                      : where == "bottom right"
                          ? QPoint(right, bottom)
                          : window.center() - QPoint(size.width() / 2, size.height() / 2);
    return QRect(at, size);
}

} // namespace

// A terminal or a Tk text of 100 columns by 10 lines, with a small window kept above it, as a video
// or a note is, over one of its corners, its middle or all of it but a strip. Each text of more
// different characters than the keys carry asks what shows of the program's window as it asks, not
// where its corners lay before: each reads right and is typed whole. Covered whole, xterm draws
// nothing that shows: its text stops once the keys are used, says so, and what it typed reads right.
// st refuses requests for a selection in turn, shown or not: its text is typed whole, and reads right.
TEST_F(SignsOfReading, AProgramPartlyCoveredIsAskedWhatShowsOfItNow) {
    vldtest::Cover cover(server.display());
    const int beyondTheKeys = carried(server.display()) + 100;
    char16_t first = 0x5000;
    for (const RealProgram::Kind kind : {RealProgram::xterm, RealProgram::st, RealProgram::tk}) {
        SCOPED_TRACE(RealProgram::name(kind));
        RealProgram::Options placed;
        if (kind == RealProgram::xterm) {
            placed.arguments = QStringList{"-geometry", "100x10+100+100"};
        } else if (kind == RealProgram::st) {
            placed.arguments = QStringList{"-g", "100x10+100+100"};
        } else {
            placed.before = "wm geometry . +100+100; .t configure -width 100 -height 10";
        }
        RealProgram program(kind, server.display(), placed);
        ASSERT_TRUE(program.ready());
        const QRect window = program.place();
        ASSERT_FALSE(window.isEmpty());
        for (const QString& where : QStringList{"none", "bottom right", "top right", "bottom left",
                                                "top left", "middle", "all but a strip", "bottom right"}) {
            SCOPED_TRACE(where.toStdString());
            if (where == "none") {
                cover.remove();
            } else if (where == "all but a strip") {
                cover.lieOver(window.adjusted(20, -20, 20, 20));
            } else {
                cover.lieOver(over(window, where, QSize(200, 100)));
            }
            const QString sent = han(beyondTheKeys, first) + "\n";
            first += static_cast<char16_t>(beyondTheKeys);
            typesInto(program, sent);
        }
        if (kind != RealProgram::tk) {
            cover.lieOver(window.adjusted(-20, -20, 20, 20));
            const QString sent = han(beyondTheKeys, first) + "\n";
            first += static_cast<char16_t>(beyondTheKeys);
            const QJsonObject reply = call(text(sent));
            if (kind == RealProgram::st) {
                expectTypedAndRead(reply, sent,
                                   [&](int timeoutMs) { return program.take(sent.size(), timeoutMs); });
                cover.remove();
                continue;
            }
            ASSERT_TRUE(stoppedShort(reply, sent.size(), noSign));
            const qsizetype typedThere = *typedBeforeStop(reply, sent.size(), noSign);
            cover.remove();
            // A line break ends what a terminal passes on.
            EXPECT_TRUE(call(text("\n")).value("ok").toBool());
            EXPECT_TRUE(readsAs(program.take(typedThere + 1), sent.left(typedThere) + "\n"));
        }
        cover.remove();
    }
}

namespace {

// `count` characters of Latin, Han, Cyrillic and Greek in turn, as a text in several languages has:
// letters the keyboard lacks, each alphabet's in order, again and again.
QString mixed(int count) {
    const QString latin = latin1Letters(60), cyrillic = han(64, 0x0410), greek = han(24, 0x03b1);
    QString text;
    for (int at = 0; at < count; ++at) {
        const int nth = at / 4;
        const QChar scripts[] = {latin[nth % latin.size()], QChar(static_cast<char16_t>(0x7000 + nth)),
                                 cyrillic[nth % cyrillic.size()], greek[nth % greek.size()]};
        text += scripts[at % 4];
    }
    return text;
}

} // namespace

// st copies its whole window after every batch of events it handles, key presses as well as
// exposures: each copy draws every pixel a question asks, as an answer does. A run of st windows in
// plain view, each clicked into a while after it shows, is given four texts each, of Han, of several
// scripts, of Cyrillic and of more Han, all but the Cyrillic more different characters than the keys
// carry: every text is typed whole, and reads right.
TEST(SignsOfReadingWholeWindows, ATerminalThatRedrawsItsWholeWindowAsItReadsKeysReadsEveryText) {
    // Roomy enough for the terminal to show whole.
    XvfbServer server(1600, 1000);
    ASSERT_TRUE(server.started());
    const std::vector<unsigned long> keymapAsFound = keyboard(server.display());
    auto helper = std::make_unique<vldtest::HelperProcess>(server.display());
    const QString texts[] = {han(400, 0x5000), mixed(600),
                             QStringLiteral("Съешь же ещё этих мягких французских булок, да выпей чаю"),
                             han(1000, 0x6000)};
    for (int window = 0; window < 20; ++window) {
        SCOPED_TRACE(window);
        RealProgram::Options plain;
        plain.arguments = QStringList{"-g", "100x10+100+100"};
        plain.before = "stty -icanon;";
        plain.focused = false;
        RealProgram st(RealProgram::st, server.display(), plain);
        ASSERT_TRUE(st.ready());
        QTest::qWait(2000); // the person's own pace: nothing waits for the helper
        st.focus();
        for (const QString& text : texts) {
            const QJsonObject reply = helper->call("r", {{"op", "text"}, {"text", text}});
            expectTypedAndRead(reply, text, [&](int timeoutMs) { return st.take(text.size(), timeoutMs); });
            if (!reply.value("ok").toBool()) {
                break; // the texts after it would stop at once for the same reason
            }
        }
    }
    EXPECT_EQ(helper->finish(), 0);
    EXPECT_TRUE(vldtest::keyboardAsFound(server.display(), keymapAsFound));
}
