#include "DisplayRelay.h"
#include "InputFixture.h"
#include "InputRecorder.h"
#include "RealProgram.h"
#include "Support/HelperProcess.h"
#include "XConnection.h"
#include "XvfbServer.h"

#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>
#include <atomic>
#include <csignal>
#include <thread>

using vldtest::carried;
using vldtest::DisplayRelay;
using vldtest::expectTypedAndRead;
using vldtest::han;
using vldtest::HelperProcess;
using vldtest::InputRecorder;
using vldtest::keyboard;
using vldtest::keymap;
using vldtest::keymapHas;
using vldtest::readsAs;
using vldtest::RealProgram;
using vldtest::typed;
using vldtest::unicodeSymbol;
using vldtest::XvfbServer;

namespace {

// One display, with a window that records its input and has the keyboard focus, for several
// helpers at a time, as several viewers of one desktop (or one that was restarted) have. Each test
// starts its helpers and ends them; the keymap is then as they all found it.
struct SeveralHelpers : ::testing::Test {
    XvfbServer server{800, 600};
    std::unique_ptr<InputRecorder> recorder;
    std::vector<unsigned long> keymapAsFound;
    int round = 0; // different characters the spare keys carry at once

    void SetUp() override {
        ASSERT_TRUE(server.started());
        recorder = std::make_unique<InputRecorder>(server.display());
        ASSERT_TRUE(recorder->ready());
        keymapAsFound = keyboard(server.display());
        round = carried(server.display());
        ASSERT_GT(round, 0);
    }
    void TearDown() override { EXPECT_TRUE(vldtest::keyboardAsFound(server.display(), keymapAsFound)); }

    static QJsonObject text(const QString& text) { return {{"op", "text"}, {"text", text}}; }
    static QJsonObject key(int code, bool down) { return {{"op", "key"}, {"code", code}, {"down", down}}; }
    static void ok(HelperProcess& helper, const QJsonObject& request) {
        const QJsonObject reply = helper.call("r", request);
        ASSERT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
    }
    // What the recorder reads of `text`.
    std::function<QString(int)> recorderReads(const QString& text) {
        return [this, size = text.size()](int timeoutMs) {
            return typed(recorder->takeTyped(static_cast<std::size_t>(size), timeoutMs));
        };
    }
    static std::function<QString(int)> reads(RealProgram& program, const QString& text) {
        return [&program, size = text.size()](int timeoutMs) { return program.take(size, timeoutMs); };
    }
    // Waits until the keymap shows `character`: a text lending keys for it is under way.
    bool lent(QChar character) {
        return QTest::qWaitFor([&] { return keymapHas(server.display(), unicodeSymbol(character)); }, 30000);
    }
    // Sends `helper` a text into the recorder, which hangs meanwhile, and returns the text once it
    // waits for the recorder with every place of every spare key lent.
    QString textThatWaits(HelperProcess& helper) {
        recorder->setPaused(true);
        const QString waiting = han(round + 20);
        helper.send({{"id", "t"}, {"op", "text"}, {"text", waiting}});
        EXPECT_TRUE(lent(waiting.at(round - 1)));
        return waiting;
    }
};

} // namespace

// Keys stay down on the server when the connection that pressed them ends: a helper killed while a
// viewer holds Shift and Control leaves them held. The next helper lets them go, so a letter it types
// is the letter, and its release leaves nothing down.
TEST_F(SeveralHelpers, KeysAKilledHelperHeldAreLetGoByTheNext) {
    RealProgram terminal(RealProgram::xterm, server.display());
    ASSERT_TRUE(terminal.ready());
    HelperProcess killed(server.display());
    ok(killed, key(56, true)); // Shift
    ok(killed, key(59, true)); // Control
    ASSERT_TRUE(killed.stop(SIGKILL));
    ASSERT_TRUE(vldtest::endSeen(server.display()));

    HelperProcess next(server.display());
    for (const int code : {0, 36}) { // a, Return
        ok(next, key(code, true));
        ok(next, key(code, false));
    }
    EXPECT_TRUE(readsAs(terminal.take(2, 5000), "a\n"));
    ok(next, {{"op", "release"}});
    const std::unique_ptr<vld::XConnection> x =
        vld::XConnection::open(server.display().toLatin1().constData());
    char down[32] = {};
    XQueryKeymap(x->display(), down);
    for (const KeySym symbol : {XK_Shift_L, XK_Control_L}) {
        EXPECT_FALSE(vld::keyDown(down, XKeysymToKeycode(x->display(), symbol))) << XKeysymToString(symbol);
    }
    EXPECT_EQ(next.finish(), 0);
}

// A text lifts the keyboard's locks while it types (Caps Lock, Num Lock, a second layout), and puts
// them back when it ends. A helper killed while its text waits cannot: the next helper does, at its
// first request.
TEST_F(SeveralHelpers, LocksAKilledHelperLiftedAreBackWithTheNext) {
    QProcess layouts;
    layouts.start("setxkbmap", {"-display", server.display(), "-layout", "us,ru"});
    ASSERT_TRUE(layouts.waitForFinished(10000));
    ASSERT_EQ(layouts.exitCode(), 0);
    keymapAsFound = keyboard(server.display());
    round = carried(server.display());
    const std::unique_ptr<vld::XConnection> machine =
        vld::XConnection::open(server.display().toLatin1().constData());
    Display* dpy = machine->display();
    const unsigned locks = LockMask | XkbKeysymToModifiers(dpy, XK_Num_Lock);
    XkbLockModifiers(dpy, XkbUseCoreKbd, locks, locks);
    XkbLockGroup(dpy, XkbUseCoreKbd, 1);
    XSync(dpy, False);

    HelperProcess killed(server.display());
    textThatWaits(killed);
    ASSERT_TRUE(killed.stop(SIGKILL));
    ASSERT_TRUE(vldtest::endSeen(server.display()));
    recorder->setPaused(false);

    HelperProcess next(server.display());
    ok(next, {{"op", "pointer"}, {"x", 0.5}, {"y", 0.5}});
    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    EXPECT_EQ(state.locked_mods & locks, locks);
    EXPECT_EQ(static_cast<int>(state.locked_group), 1);
    // Its text gives the killed helper's keys back.
    ok(next, text(han(1, 0x9000)));
    EXPECT_EQ(next.finish(), 0);
    XkbLockModifiers(dpy, XkbUseCoreKbd, locks, 0);
    XkbLockGroup(dpy, XkbUseCoreKbd, 0);
    XSync(dpy, False);
}

// A helper killed after its text into a program that has not read it yet (stopped, busy): the keys
// keep their symbols until that program has read them, while the next helper types elsewhere.
TEST_F(SeveralHelpers, KeysOfAKilledHelperKeepTheirSymbolsUntilTheirProgramHasRead) {
    const QString own = han(15, 0x5000) + "\n";
    ASSERT_GT(round, own.size());
    RealProgram terminal(RealProgram::xterm, server.display());
    ASSERT_TRUE(terminal.ready());
    terminal.pause();
    HelperProcess killed(server.display());
    ok(killed, text(own));
    ASSERT_TRUE(killed.stop(SIGKILL));
    ASSERT_TRUE(vldtest::endSeen(server.display()));

    recorder->focus();
    HelperProcess next(server.display());
    const QString elsewhere = han(40, 0x6000);
    expectTypedAndRead(next.call("t", text(elsewhere)), elsewhere, recorderReads(elsewhere));
    terminal.resume();
    EXPECT_TRUE(readsAs(terminal.take(own.size()), own));
    // Read, they go back with the next text.
    const QString more = han(1, 0x9000);
    expectTypedAndRead(next.call("t", text(more)), more, recorderReads(more));
    EXPECT_EQ(next.finish(), 0);
}

// Two helpers on one display: one stays running, idle, after a text that took every spare key; the
// other's text finds keys all the same.
TEST_F(SeveralHelpers, TwoHelpersShareTheSpareKeys) {
    RealProgram terminal(RealProgram::xterm, server.display());
    ASSERT_TRUE(terminal.ready());
    HelperProcess first(server.display()), second(server.display());
    const QString firstText = han(100, 0x5000) + "\n";
    expectTypedAndRead(first.call("t", text(firstText)), firstText, reads(terminal, firstText));

    recorder->focus();
    const QString secondText = han(100, 0x6000);
    expectTypedAndRead(second.call("t", text(secondText)), secondText, recorderReads(secondText));
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(second.finish(), 0);
}

// Two helpers typing into one program at the same time: each text reads whole, in its own order,
// however the two come to interleave; no key is left lent once both have ended.
TEST_F(SeveralHelpers, TwoHelpersTypingIntoOneProgramAtOnce) {
    RealProgram terminal(RealProgram::xterm, server.display());
    ASSERT_TRUE(terminal.ready());
    HelperProcess first(server.display()), second(server.display());
    const QString firstText = han(100, 0x5000) + "\n", secondText = han(100, 0x6000) + "\n";
    first.send({{"id", "t"}, {"op", "text"}, {"text", firstText}});
    second.send({{"id", "t"}, {"op", "text"}, {"text", secondText}});
    const QJsonObject firstReply = first.reply("t"), secondReply = second.reply("t");
    EXPECT_TRUE(firstReply.value("ok").toBool()) << firstReply.value("error").toString().toStdString();
    EXPECT_TRUE(secondReply.value("ok").toBool()) << secondReply.value("error").toString().toStdString();

    const QString read = terminal.take(firstText.size() + secondText.size(), 10000);
    auto charactersOf = [&](const QString& text) {
        QString own;
        for (const QChar character : read) {
            if (character != '\n' && text.contains(character)) {
                own += character;
            }
        }
        return own;
    };
    EXPECT_TRUE(readsAs(charactersOf(firstText), firstText.chopped(1)));
    EXPECT_TRUE(readsAs(charactersOf(secondText), secondText.chopped(1)));
    EXPECT_EQ(read.count('\n'), 2);
    EXPECT_EQ(read.size(), firstText.size() + secondText.size());
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(second.finish(), 0);
}

// A helper may be held still at any moment (stopped, swapped out, in a debugger). It holds the server
// only briefly, around its look at the keyboard and the few keys typed after it: held still anywhere
// else (here right after a look at the focus, between those holds), it leaves the display answering
// every other program; held still inside one, the others wait only until it goes on.
TEST_F(SeveralHelpers, AHelperHeldStillFreezesNoOtherProgramOutsideItsBriefHolds) {
    DisplayRelay relay(server.display());
    ASSERT_TRUE(relay.started());
    const std::unique_ptr<vld::XConnection> other =
        vld::XConnection::open(server.display().toLatin1().constData());
    HelperProcess held(relay.display());
    // Texts that lend keys, and lend them again.
    const struct {
        const char* where;
        int request;
        bool othersAnswered;
    } rows[] = {
        {"after a look at the focus", X_GetInputFocus, true},
        {"with the server held", X_GrabServer, false},
    };
    char16_t first = 0x5000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.where);
        const QString newHan = han(12, first);
        first += 0x100;
        relay.holdAfter(row.request);
        held.send({{"id", "t"}, {"op", "text"}, {"text", newHan}});
        QJsonObject reply;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                reply = held.reply("t", 10);
                return !reply.isEmpty() || relay.holding();
            },
            60000));
        if (reply.isEmpty()) {
            std::atomic<bool> answered{false};
            std::thread roundTrip([&] {
                XSync(other->display(), False);
                answered = true;
            });
            if (row.othersAnswered) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return answered.load(); }, 5000))
                    << "the display answers no other client while the helper is held still";
            }
            relay.letThrough();
            roundTrip.join();
            reply = held.reply("t");
        }
        relay.letThrough();
        expectTypedAndRead(reply, newHan, recorderReads(newHan));
    }
    EXPECT_EQ(held.finish(), 0);
    EXPECT_GT(relay.requestsSent(X_GetInputFocus), 0)
        << "the relay reads no request: every round trip is one";
}

// One helper types at a time. A helper held still in the middle of its text (stopped while it waits
// for a program, once it lists the program as still to read its keys) keeps the others' texts waiting
// a while, and then they say so; every other program on the display goes on meanwhile.
TEST_F(SeveralHelpers, AHelperHeldStillInItsTextKeepsOtherTextsWaitingAWhileOnly) {
    HelperProcess stopped(server.display());
    const QString waiting = textThatWaits(stopped);
    ASSERT_TRUE(QTest::qWaitFor([&] { return vldtest::helpersWaitForReaders(server.display()); }, 30000));
    ASSERT_TRUE(vldtest::stopOutsideHolds(stopped, server.display()));

    HelperProcess next(server.display());
    EXPECT_EQ(next.call("t", text(QString::fromUtf8("你好"))).value("error").toString(),
              "Another helper is typing text on this display: typed 0 of 2 characters");

    ::kill(static_cast<pid_t>(stopped.processId()), SIGCONT);
    EXPECT_EQ(stopped.reply("t").value("error").toString(),
              QStringLiteral("The focused program is not responding: typed %1 of %2 characters")
                  .arg(round)
                  .arg(waiting.size()));
    recorder->setPaused(false);
    EXPECT_EQ(stopped.finish(), 0);
    EXPECT_EQ(next.finish(), 0);
}

// A text lets go of the modifier keys held down while it types, whichever helper holds them, and
// presses them again as it ends. Killed in the middle, it cannot: the next helper presses again
// those that a running helper holds, so that helper's clicks still carry its Shift.
TEST_F(SeveralHelpers, KeysAKilledHelperLetGoForItsTextAreHeldAgainForTheHelperThatHolds) {
    HelperProcess holding(server.display());
    ok(holding, key(56, true)); // Shift
    HelperProcess killed(server.display());
    textThatWaits(killed);
    ASSERT_TRUE(killed.stop(SIGKILL));
    ASSERT_TRUE(vldtest::endSeen(server.display(), 1));
    recorder->setPaused(false);
    recorder->drain();

    HelperProcess next(server.display());
    ok(next, {{"op", "pointer"}, {"x", 0.25}, {"y", 0.25}});
    ok(holding, {{"op", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"action", "click"}});
    const std::vector<InputRecorder::Event> clicks =
        vldtest::only(recorder->drain(), {InputRecorder::Event::ButtonDown});
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_TRUE(clicks[0].state & ShiftMask);
    ok(holding, key(56, false));
    EXPECT_EQ(holding.finish(), 0);
    ok(next, text(han(1, 0x9000))); // gives the killed helper's keys back
    EXPECT_EQ(next.finish(), 0);
}
