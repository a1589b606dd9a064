#include "DesktopGeometry.h"
#include "DesktopServiceStandIns.h"
#include "DisplayRelay.h"
#include "InputFixture.h"
#include "InputRecorder.h"
#include "RealProgram.h"
#include "Support/HelperProcess.h"
#include "Support/PrivateBus.h"
#include "WindowManager.h"
#include "X11Input.h"
#include "XConnection.h"
#include "XvfbServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QThread>

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <csignal>
#include <cstring>
#include <set>
#include <unistd.h>

using vldtest::carried;
using vldtest::DisplayRelay;
using vldtest::han;
using vldtest::HelperProcess;
using vldtest::InputFixture;
using vldtest::InputRecorder;
using vldtest::keyboard;
using vldtest::keymap;
using vldtest::keymapHas;
using vldtest::only;
using vldtest::spareKeys;
using vldtest::typed;
using vldtest::unicodeSymbol;
using vldtest::XvfbServer;
using Event = InputRecorder::Event;

namespace {

constexpr int width = 800, height = 600;

// What the key presses among `events` typed for a plain Xlib program, in UTF-8.
QByteArray xlibBytes(const std::vector<Event>& events) {
    QByteArray bytes;
    for (const Event& event : only(events, {Event::KeyDown})) {
        bytes += event.bytes;
    }
    return bytes;
}

// What /proc tells of a running process: its CPU time (all threads) and whether its main thread is
// asleep, waiting for something to happen.
struct ProcessSample {
    std::chrono::milliseconds cpu{0};
    bool mainThreadAsleep = false;
};

std::optional<ProcessSample> sample(qint64 pid) {
    QFile process(QStringLiteral("/proc/%1/stat").arg(pid));
    QFile mainThread(QStringLiteral("/proc/%1/task/%1/stat").arg(pid));
    if (!process.open(QIODevice::ReadOnly) || !mainThread.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // The fields after the command name (which may hold spaces): the state first, user and system
    // time 12th and 13th.
    auto fields = [](const QByteArray& line) { return line.mid(line.lastIndexOf(')') + 2).split(' '); };
    const QList<QByteArray> times = fields(process.readAll());
    const QList<QByteArray> state = fields(mainThread.readAll());
    if (times.size() < 13 || state.isEmpty()) {
        return std::nullopt;
    }
    const long long ticks = times[11].toLongLong() + times[12].toLongLong();
    return ProcessSample{std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK)), state[0] == "S"};
}

} // namespace

TEST_F(InputFixture, PointerMovesPressesDragsAndClicks) {
    ok(pointer(0.5, 0.5, "move"));
    std::vector<Event> seen = only(recorder->drain(), {Event::Moved});
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().x, 400); // 0.5 × 799 = 399.5, rounded
    EXPECT_EQ(seen.back().y, 300);

    // The last pixel, not the one after it.
    ok(pointer(1, 1, "move"));
    seen = only(recorder->drain(), {Event::Moved});
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().x, width - 1);
    EXPECT_EQ(seen.back().y, height - 1);

    // Down, move (a drag: the button is held), up.
    ok(pointer(0.25, 0.25, "down"));
    ok(pointer(0.5, 0.25, "move"));
    ok(pointer(0.5, 0.25, "up"));
    seen = only(recorder->drain(), {Event::ButtonDown, Event::ButtonUp, Event::Moved});
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().kind, Event::Moved);
    const auto press =
        std::find_if(seen.begin(), seen.end(), [](const Event& e) { return e.kind == Event::ButtonDown; });
    ASSERT_NE(press, seen.end());
    EXPECT_EQ(press->button, 1u);
    const auto drag = std::find_if(press, seen.end(), [](const Event& e) { return e.kind == Event::Moved; });
    ASSERT_NE(drag, seen.end());
    EXPECT_TRUE(drag->state & Button1Mask);
    EXPECT_EQ(seen.back().kind, Event::ButtonUp);

    // Up without down is accepted (the server drops a release of a button that is not down); right
    // and middle are X buttons 3 and 2.
    ok(pointer(0.5, 0.5, "up", 1));
    ok(pointer(0.5, 0.5, "click", 2));
    seen = only(recorder->drain(), {Event::ButtonDown, Event::ButtonUp});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, Event::ButtonDown);
    EXPECT_EQ(seen[0].button, 2u);
    EXPECT_EQ(seen[1].kind, Event::ButtonUp);
    ok(pointer(0.5, 0.5, "down", 1));
    ok(pointer(0.5, 0.5, "up", 1));
    seen = only(recorder->drain(), {Event::ButtonDown, Event::ButtonUp});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].button, 3u);

    // Refused requests post nothing and keep the position.
    EXPECT_EQ(error(pointer(0.1, 0.1, "hover")), "Invalid pointer action");
    EXPECT_EQ(error(pointer(1.01, 0.1, "move")), "Invalid x");
    EXPECT_EQ(error({{"op", "pointer"}, {"y", 0.5}}), "Invalid x");
    EXPECT_EQ(error(pointer(0.1, 0.1, "click", 3)), "Invalid button");
    EXPECT_EQ(error(pointer(0.1, 0.1, "click", 1.5)), "Invalid integer button");
    EXPECT_TRUE(recorder->drain().empty());
}

TEST_F(InputFixture, ModifiersHeldByKeysReachTheClicks) {
    ok(key(56, true)); // Shift
    ok(pointer(0.5, 0.5, "click"));
    ok(key(56, false));
    ok(pointer(0.5, 0.5, "click"));
    std::vector<Event> seen = only(recorder->drain(), {Event::ButtonDown, Event::KeyDown, Event::KeyUp});
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].keysym, unsigned(XK_Shift_L));
    EXPECT_TRUE(seen[1].state & ShiftMask);
    EXPECT_EQ(seen[2].kind, Event::KeyUp);
    EXPECT_FALSE(seen[3].state & ShiftMask);

    // Command and Control are one X key: it goes up with the last wire key, in either order.
    for (const auto& order : {std::pair{55, 59}, std::pair{59, 55}}) {
        ok(key(55, true));
        ok(key(59, true));
        ok(key(order.first, false));
        ok(pointer(0.5, 0.5, "click"));
        ok(key(order.second, false));
        ok(pointer(0.5, 0.5, "click"));
        seen = only(recorder->drain(), {Event::ButtonDown, Event::KeyUp});
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_TRUE(seen[0].state & ControlMask);
        EXPECT_EQ(seen[1].kind, Event::KeyUp);
        EXPECT_EQ(seen[1].keysym, unsigned(XK_Control_L));
        EXPECT_FALSE(seen[2].state & ControlMask);
    }

    // Letters by position, Delete and Return; Fn posts nothing and succeeds.
    for (int code : {0, 117, 36, 63}) {
        ok(key(code, true));
        ok(key(code, false));
    }
    seen = only(recorder->drain(), {Event::KeyDown});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].keysym, unsigned(XK_a));
    EXPECT_EQ(seen[1].keysym, unsigned(XK_Delete));
    EXPECT_EQ(seen[2].keysym, unsigned(XK_Return));

    EXPECT_EQ(error(key(128, true)), "Invalid key code");
    EXPECT_EQ(error({{"op", "key"}, {"code", 12.5}, {"down", true}}), "Invalid integer key code");
    EXPECT_EQ(error({{"op", "key"}, {"code", 0}}), "key down is required");
    EXPECT_EQ(error({{"op", "key"}, {"code", 0}, {"down", 1}}), "key down is required");
}

TEST_F(InputFixture, TextTypesEveryCodePoint) {
    const QString texts[] = {QString::fromUtf8("你好, world"), QString::fromUtf8("😀"),
                             QString::fromUtf8("e\u0301")};
    for (const QString& text : texts) {
        ok({{"op", "text"}, {"text", text}});
        const std::vector<Event> seen = only(recorder->take(2 * text.toUcs4().size()), {Event::KeyDown});
        QString typed;
        for (const Event& event : seen) {
            typed += event.text;
        }
        EXPECT_EQ(typed, text);
    }
    // A combining accent is a key pair of its own: one symbol per X event.
    ok({{"op", "text"}, {"text", QString::fromUtf8("e\u0301")}});
    EXPECT_EQ(only(recorder->take(4), {Event::KeyDown}).size(), 2u);

    ok({{"op", "text"}, {"text", QString(16384, 'a')}});
    EXPECT_EQ(only(recorder->take(2 * 16384, 20000), {Event::KeyDown}).size(), 16384u);
    EXPECT_EQ(error({{"op", "text"}, {"text", QString(16383, 'a') + QString::fromUtf8("é")}}),
              "Text is too large");
    ok({{"op", "text"}, {"text", ""}});
    EXPECT_TRUE(recorder->drain().empty());

    // A lent key keeps its symbol after the text, and after "release": a program that reads late, or
    // the next text, finds it there. The keyboard's own keys type as before.
    ok({{"op", "text"}, {"text", QString::fromUtf8("你")}});
    ok({{"op", "release"}});
    EXPECT_TRUE(keymapHas(server.display(), unicodeSymbol(QChar(0x4F60))));
    recorder->drain();
    ok(key(0, true));
    ok(key(0, false));
    const std::vector<Event> after = only(recorder->drain(), {Event::KeyDown});
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].keysym, unsigned(XK_a));
}

// More distinct characters than the spare keys carry: keys are lent again, each only once the program
// has looked up the symbol it had, which it says by answering a ping (each toolkit with its own event
// mask). A program that takes its time over every key still gets every character.
TEST_F(InputFixture, TextOfMoreCharactersThanFreeKeysTypesEveryOne) {
    QString text = han(carried(server.display()) + 40);
    text += text.left(40);
    const struct {
        const char* toolkit;
        long pongMask;
        std::chrono::milliseconds keyDelay;
    } rows[] = {
        {"GTK", SubstructureNotifyMask | SubstructureRedirectMask, std::chrono::milliseconds(0)},
        {"GTK, slow", SubstructureNotifyMask | SubstructureRedirectMask, std::chrono::milliseconds(5)},
        {"Qt, slow", StructureNotifyMask | SubstructureRedirectMask, std::chrono::milliseconds(5)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.toolkit);
        recorder->answerPingsWith(row.pongMask);
        recorder->setKeyDelay(row.keyDelay);
        ok({{"op", "text"}, {"text", text}});
        EXPECT_EQ(typed(recorder->takeTyped(text.size(), 60000)).toStdString(), text.toStdString());
    }
}

// A program that takes seconds over the keys of one batch (as a busy one may), longer than a program
// may take to answer a ping: it answers the pings sent along as it reads, and the keys it has still to
// read keep their symbols until it has.
TEST_F(InputFixture, TextIntoAProgramSlowToAnswerTypesEveryOne) {
    const int round = carried(server.display());
    ASSERT_GT(round, 0);
    const QString text = han(2 * round);
    recorder->setKeyDelay(std::chrono::milliseconds(7000) / round);
    ok({{"op", "text"}, {"text", text}});
    EXPECT_EQ(typed(recorder->takeTyped(text.size(), 60000)).toStdString(), text.toStdString());
}

// A program that takes pings but answers none, hung or leaving pings unanswered, gets what the spare
// keys can carry, and the text says how far it got; the requests behind it are answered soon. The
// keys keep their symbols for it: a hung program that comes back reads the right characters, and a
// later text takes none of its keys over.
TEST_F(InputFixture, TextIntoAProgramThatDoesNotAnswerSaysHowFarItGot) {
    const int round = carried(server.display());
    ASSERT_GT(round, 0);
    ASSERT_LT(round, 400);
    const QString text = han(400);
    const struct {
        const char* program;
        bool hung;
    } rows[] = {{"hung", true}, {"leaving pings unanswered", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.program);
        recorder->setPaused(row.hung);
        recorder->setAnswersPings(row.hung);
        QElapsedTimer sent;
        sent.start();
        helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
        helper->send({{"id", "s"}, {"op", "status"}});
        EXPECT_EQ(
            helper->reply("t", 10000).value("error").toString(),
            QStringLiteral("The focused program is not responding: typed %1 of 400 characters").arg(round));
        EXPECT_TRUE(helper->reply("s", std::max<int>(1, 12000 - static_cast<int>(sent.elapsed())))
                        .value("ok")
                        .toBool());
        if (row.hung) {
            EXPECT_EQ(error({{"op", "text"}, {"text", han(1, 0x9F8D)}}),
                      "The focused program is not responding: typed 0 of 1 characters");
            recorder->setPaused(false);
        }
        EXPECT_EQ(typed(recorder->takeTyped(round)).toStdString(), text.left(round).toStdString());
    }
    recorder->setAnswersPings(true);
    EXPECT_TRUE(recorder->drain().empty());
}

namespace {

// Stops `helper` by `signal`, or by the end of its input where 0, as a controller does: it ends within
// five seconds, as the signal would have ended it, and answers no request the stop cut short.
void expectStops(HelperProcess& helper, int signal) {
    if (signal) {
        ASSERT_TRUE(helper.stop(signal, 5000)) << "still running";
        EXPECT_TRUE(helper.endedBy(signal));
    } else {
        EXPECT_EQ(helper.finish(5000), 0);
        EXPECT_TRUE(helper.rest.isEmpty()) << "a request cut short by the stop has no reply";
    }
}

} // namespace

// However it is told to stop, the helper stops at once, also while a text waits for a hung program.
// The keys that program has still to read keep their symbols, as the helper's record tells: once it
// has read them, the next helper gives them back, whatever it is asked (here: nothing but to end).
TEST_F(InputFixture, AStopWhileATextWaitsEndsTheHelperAtOnceAndLeavesTheUnreadKeysToTheNext) {
    const int round = carried(server.display());
    ASSERT_GT(round, 0);
    const QString text = han(round + 20);
    // A running helper has taken the key that carries the round's last character: that of the helper
    // before, which ended with it unread, or one it lent itself.
    auto runningHelperLent = [&](unsigned long symbol) {
        const std::vector<vld::HelperRecord::Key> keys = vldtest::keysLentByRunningHelpers(server.display());
        return std::any_of(keys.begin(), keys.end(), [&](const vld::HelperRecord::Key& key) {
            return std::find(key.symbols.begin(), key.symbols.end(), symbol) != key.symbols.end();
        });
    };
    recorder->setPaused(true);
    for (const int ending : {SIGTERM, SIGINT, SIGHUP, 0}) {
        SCOPED_TRACE(ending ? strsignal(ending) : "end of input");
        HelperProcess typing(server.display());
        // Answered once the helper listens for signals: one that came before would find it starting.
        ASSERT_TRUE(typing.call("s", {{"op", "status"}}).value("ok").toBool());
        typing.send({{"id", "t"}, {"op", "text"}, {"text", text}});
        // Every place of every spare key carries a character, typed: the text waits for the program to
        // read them. The keymap shows them from the helper before already.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return runningHelperLent(unicodeSymbol(text.at(round - 1))) &&
                       vldtest::helpersWaitForReaders(server.display());
            },
            30000));
        ASSERT_NO_FATAL_FAILURE(expectStops(typing, ending));
        EXPECT_TRUE(keymapHas(server.display(), unicodeSymbol(text.at(round - 1))))
            << "keys the program has still to read went back";
    }
    recorder->setPaused(false);
    // The first text's keys, read at last; the later texts typed as much of the same on them as they
    // could before they were stopped.
    const QString first = text.left(round);
    const QString read =
        typed(recorder->takeTyped(static_cast<std::size_t>(round))) + typed(recorder->drain());
    EXPECT_TRUE(read.startsWith(first)) << read.toStdString();
    EXPECT_TRUE(std::all_of(read.begin(), read.end(), [&](QChar c) { return first.contains(c); }))
        << read.toStdString();
    // The fixture's helper ends last, and gives them back: the keymap is as found.
}

// A text on the keyboard's own keys waits for nothing: it types round after round of keys, for
// seconds on a loaded machine. A stop ends it at the next round, by a signal or by the end of input
// alike: the program has the text's beginning, with no key left down.
TEST_F(InputFixture, AStopWhileATextTypesEndsItAtTheNextRound) {
    QString text;
    while (text.size() < 16000) {
        text += QStringLiteral("the quick brown fox jumps over the lazy dog 0123456789 ");
    }
    text.truncate(16000); // nearly as long as a text may be
    for (const int ending : {SIGTERM, 0}) {
        SCOPED_TRACE(ending ? strsignal(ending) : "end of input");
        HelperProcess typing(server.display());
        // Answered once the helper listens for signals.
        ASSERT_TRUE(typing.call("s", {{"op", "status"}}).value("ok").toBool());
        typing.send({{"id", "t"}, {"op", "text"}, {"text", text}});
        std::vector<Event> seen = recorder->takeTyped(1);
        ASSERT_FALSE(seen.empty());
        ASSERT_NO_FATAL_FAILURE(expectStops(typing, ending));
        const std::vector<Event> rest = recorder->drain();
        seen.insert(seen.end(), rest.begin(), rest.end());
        const QString read = typed(seen);
        EXPECT_LT(read.size(), text.size()) << "the whole text was typed before the stop";
        EXPECT_TRUE(text.startsWith(read)) << read.toStdString();
        EXPECT_EQ(only(seen, {Event::KeyDown}).size(), only(seen, {Event::KeyUp}).size())
            << "a key left down";
    }
}

// Characters below U+0100 take their own symbols: plain Xlib programs (xterm, st, Tk) turn those into
// the locale's encoding, but the Unicode symbol of one into a Latin-1 byte. Every other character
// keeps its Unicode symbol, and toolkits read either kind right.
TEST_F(InputFixture, EveryCharacterReadsRightInToolkitsAndInPlainXlibPrograms) {
    QString text = QString::fromUtf8("aé·Жü°b");
    for (char16_t unit = 0xA0; unit <= 0xFF; ++unit) {
        text += QChar(unit);
    }
    text += QString::fromUtf8(" 你好 Ωж ẞ € 😀");
    ok({{"op", "text"}, {"text", text}});
    const std::vector<Event> seen = recorder->take(2 * text.toUcs4().size());
    EXPECT_EQ(typed(seen).toStdString(), text.toStdString());
    EXPECT_EQ(xlibBytes(seen).toHex(' ').toStdString(), text.toUtf8().toHex(' ').toStdString());
}

// A program that leaves keymap changes to Xlib (st does) forgets a change that reaches it while Xlib
// looks a changed key up again, as it does at the next key it reads. Keys lent one by one, a key
// would keep the symbol it had before wherever the program takes its time over a key.
TEST_F(InputFixture, TextReadsRightInAProgramThatLeavesKeymapChangesToXlib) {
    recorder->setRefreshesKeymap(false);
    recorder->setKeyDelay(std::chrono::milliseconds(20));
    const QString texts[] = {QString::fromUtf8("a你好b"), QString::fromUtf8("a你好Жж世界b"),
                             QString::fromUtf8("Ωω ẞ €€ 😀 丁"), han(3 * carried(server.display()), 0x5000)};
    for (const QString& text : texts) {
        ok({{"op", "text"}, {"text", text}});
        EXPECT_EQ(typed(recorder->takeTyped(static_cast<std::size_t>(text.toUcs4().size()))).toStdString(),
                  text.toStdString());
    }
}

// A program that takes no pings (xterm, st, Tk) gives no sign of reading a key; on this machine it is
// seen to have read it. A lent key keeps its symbol until a text needs the key for another one, and
// takes another only once that program has read it. A program stopped for 2 s after a short text,
// for half a second at the start of a text that needs every spare key three times, or for longer than
// any guess once the first round of keys is typed, reads every character right.
TEST_F(InputFixture, TextReadsRightInAProgramWithoutPingsThatReadsLate) {
    const int round = carried(server.display());
    ASSERT_GT(round, 0);
    for (const auto kind :
         {vldtest::RealProgram::xterm, vldtest::RealProgram::st, vldtest::RealProgram::tk}) {
        SCOPED_TRACE(vldtest::RealProgram::name(kind));
        vldtest::RealProgram program(kind, server.display());
        ASSERT_TRUE(program.ready());
        auto stoppedFor = [&](std::chrono::milliseconds busy) {
            QTest::qWait(static_cast<int>(busy.count())); // as a program busy for that long
            program.resume();
        };

        const QString shortText = QString::fromUtf8("é·Жü°你好€\n");
        program.pause();
        ok({{"op", "text"}, {"text", shortText}});
        stoppedFor(std::chrono::seconds(2));
        EXPECT_EQ(program.take(shortText.size()).toStdString(), shortText.toStdString());

        const QString longText = han(3 * round, 0x5000) + "\n";
        program.pause();
        helper->send({{"id", "long"}, {"op", "text"}, {"text", longText}});
        stoppedFor(std::chrono::milliseconds(500));
        QJsonObject reply = helper->reply("long");
        EXPECT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
        EXPECT_EQ(program.take(longText.size()).toStdString(), longText.toStdString());

        const QString late = han(2 * round, 0x6000) + "\n";
        // Stopped once the helper has heard it read the long text: stopped before, it could not tell,
        // and the late text would rightly wait for it.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return !vldtest::helpersWaitForReaders(server.display()); }, 10000));
        program.pause();
        helper->send({{"id", "late"}, {"op", "text"}, {"text", late}});
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return keymapHas(server.display(), unicodeSymbol(late.at(round - 1))); }, 30000));
        stoppedFor(std::chrono::milliseconds(1500));
        reply = helper->reply("late");
        EXPECT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
        EXPECT_EQ(program.take(late.size()).toStdString(), late.toStdString());
    }
}

// However texts follow one another, the keys lent for them go back when the helper ends. Here a
// viewer sends one-character texts a millisecond apart into a program that takes no pings, then
// status requests a few milliseconds apart, and ends: the keys' moments of typing are spread over
// many milliseconds.
TEST_F(InputFixture, KeysLentForTextsSpreadInTimeGoBackWhenTheHelperEnds) {
    recorder->setTakesPings(false);
    QString characters;
    for (char16_t unit = 0xA1; unit < 0xA1 + 12; ++unit) {
        characters += QChar(unit);
    }
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        HelperProcess typing(server.display());
        const QJsonObject first = typing.call("t", {{"op", "text"}, {"text", characters}});
        ASSERT_TRUE(first.value("ok").toBool()) << first.value("error").toString().toStdString();
        for (int pass = 0; pass < 3; ++pass) {
            for (const QChar character : characters) {
                typing.send({{"id", "t"}, {"op", "text"}, {"text", QString(character)}});
                QThread::usleep(1000);
            }
        }
        for (int i = 0; i < 3 * characters.size(); ++i) {
            ASSERT_TRUE(typing.reply("t").value("ok").toBool());
        }
        for (int i = 0; i < 40; ++i) {
            ASSERT_TRUE(typing.call("s", {{"op", "status"}}).value("ok").toBool());
            QThread::usleep(3000);
        }
        EXPECT_EQ(typing.finish(), 0);
        ASSERT_TRUE(vldtest::keyboardAsFound(server.display(), keymapAsFound));
        EXPECT_EQ(typed(recorder->drain()).toStdString(), characters.repeated(4).toStdString());
    }
}

// A helper ended by SIGKILL (as by an out-of-memory kill or a crash) cannot give its keys back, idle
// or while its text waits for a program to read them: the next helper on the display does, types a
// text that needs every spare key, and leaves the keymap as the first one found it.
TEST_F(InputFixture, KeysOfAKilledHelperGoBackWithTheNextHelpersText) {
    const int spare = spareKeys(server.display());
    const int round = carried(server.display());
    ASSERT_GT(spare, 0);
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "killed while its text waits" : "killed after its text");
        // Every spare key, and while it waits every place of each.
        const QString lentText = han(waiting ? round + 20 : spare, 0x5000);
        recorder->setPaused(waiting);
        HelperProcess killed(server.display());
        killed.send({{"id", "t"}, {"op", "text"}, {"text", lentText}});
        if (waiting) {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return keymapHas(server.display(), unicodeSymbol(lentText.at(round - 1))); }, 30000));
        } else {
            ASSERT_TRUE(killed.reply("t").value("ok").toBool());
        }
        ASSERT_TRUE(killed.stop(SIGKILL));
        ASSERT_TRUE(vldtest::endSeen(server.display()));
        ASSERT_EQ(spareKeys(server.display()), 0);
        recorder->setPaused(false);
        recorder->drain();

        HelperProcess next(server.display());
        const QString text = han(45);
        const QJsonObject reply = next.call("t", {{"op", "text"}, {"text", text}});
        ASSERT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
        EXPECT_EQ(typed(recorder->takeTyped(text.size())).toStdString(), text.toStdString());
        EXPECT_EQ(next.finish(), 0);
        ASSERT_TRUE(vldtest::keyboardAsFound(server.display(), keymapAsFound));
    }
}

// Only the keys of helpers no longer running go back, and of those only the ones that still show what
// was lent: the keys of a helper still running keep their symbols, and so does a key that another
// client gave symbols of its own.
TEST_F(InputFixture, OnlyKeysAHelperNoLongerRunningLeftAsItLentThemGoBack) {
    const int spare = spareKeys(server.display());
    ASSERT_GE(spare, 10);
    const QString runningText = han(4, 0x5000), killedText = han(4, 0x6000);
    HelperProcess running(server.display());
    HelperProcess killed(server.display());
    ASSERT_TRUE(running.call("t", {{"op", "text"}, {"text", runningText}}).value("ok").toBool());
    ASSERT_TRUE(killed.call("t", {{"op", "text"}, {"text", killedText}}).value("ok").toBool());
    ASSERT_TRUE(killed.stop(SIGKILL));
    ASSERT_TRUE(vldtest::endSeen(server.display(), 1));

    const std::unique_ptr<vld::XConnection> x =
        vld::XConnection::open(server.display().toLatin1().constData());
    const KeyCode relabelled = XKeysymToKeycode(x->display(), unicodeSymbol(killedText.at(0)));
    ASSERT_NE(relabelled, 0);
    int perKeycode = 0;
    keymap(server.display(), &perKeycode);
    const unsigned long ownSymbol = unicodeSymbol(QChar(0x2603));
    std::vector<KeySym> syms(static_cast<std::size_t>(perKeycode), ownSymbol);
    XChangeKeyboardMapping(x->display(), relabelled, perKeycode, syms.data(), 1);
    XSync(x->display(), False);
    recorder->drain();

    // A text that needs more keys than are free. The killed helper's keys become this helper's, and go
    // back as it ends (the fixture checks the keymap).
    const QString text = han(spare, 0x7000);
    ok({{"op", "text"}, {"text", text}});
    EXPECT_EQ(typed(recorder->takeTyped(text.size())).toStdString(), text.toStdString());
    for (const QChar character : runningText) {
        EXPECT_TRUE(keymapHas(server.display(), unicodeSymbol(character))) << "a running helper's key";
    }
    EXPECT_TRUE(keymapHas(server.display(), ownSymbol)) << "a key another client relabelled";

    std::fill(syms.begin(), syms.end(), NoSymbol);
    XChangeKeyboardMapping(x->display(), relabelled, perKeycode, syms.data(), 1);
    XSync(x->display(), False);
    EXPECT_EQ(running.finish(), 0);
}

// The pointer is a state: moves that wait while a text waits for a hung program give way to the
// latest, and each is still answered, in order. The queue never fills with them, and the helper stays.
TEST_F(InputFixture, PointerMovesWhileATextWaitsAreEachAnsweredInOrder) {
    const int round = carried(server.display());
    recorder->setPaused(true);
    helper->send({{"id", "t"}, {"op", "text"}, {"text", han(round + 100)}});
    constexpr int moves = 400;
    for (int i = 0; i < moves; ++i) {
        helper->send({{"id", QStringLiteral("m%1").arg(i)},
                      {"op", "pointer"},
                      {"x", double(i) / (moves - 1)},
                      {"y", 0.25}});
    }
    helper->send({{"id", "s"}, {"op", "status"}});
    EXPECT_EQ(helper->next(10000),
              QJsonObject({{"id", "t"},
                           {"ok", false},
                           {"error", QStringLiteral("The focused program is not responding: typed %1 of %2 "
                                                    "characters")
                                         .arg(round)
                                         .arg(round + 100)}}));
    for (int i = 0; i < moves; ++i) {
        const QJsonObject reply = helper->next(10000);
        ASSERT_EQ(reply, QJsonObject({{"id", QStringLiteral("m%1").arg(i)},
                                      {"ok", true},
                                      {"data", QJsonObject{{"state", "delivered"}}}}));
    }
    EXPECT_EQ(helper->next(10000).value("id"), "s");
    // The pointer went where the last move took it.
    const std::unique_ptr<vld::XConnection> x =
        vld::XConnection::open(server.display().toLatin1().constData());
    Window root = None, child = None;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned mask = 0;
    XQueryPointer(x->display(), x->root(), &root, &child, &rootX, &rootY, &windowX, &windowY, &mask);
    EXPECT_EQ(rootX, width - 1);
    EXPECT_EQ(rootY, 150); // 0.25 × 599, rounded
    recorder->setPaused(false);
}

// A program that hangs keeps the keys typed into it, and a text into another program is typed on the
// places left; a text that finds every place held says so. Keys typed into a program whose window is
// gone are free at once. Neither program reads a wrong character.
TEST_F(InputFixture, TextsIntoOtherProgramsWhileOneHangsOrIsGone) {
    const int round = carried(server.display());
    ASSERT_GT(round, 60);
    InputRecorder& first = *recorder;
    InputRecorder second(server.display());
    vldtest::RealProgram terminal(vldtest::RealProgram::st, server.display());
    ASSERT_TRUE(second.ready() && terminal.ready());
    auto notResponding = [](int typed, int of) {
        return QStringLiteral("The focused program is not responding: typed %1 of %2 characters")
            .arg(typed)
            .arg(of);
    };
    auto typeInto = [&](auto& program, const QString& text) {
        program.focus();
        return call({{"op", "text"}, {"text", text}});
    };

    // The first program hangs with most places typed into it: the text needs no other, and is typed.
    first.setPaused(true);
    EXPECT_TRUE(typeInto(first, han(round - 40)).value("ok").toBool());
    // The terminal gets its text right on places the first has not had.
    const QString hello = QString::fromUtf8("你好\n");
    EXPECT_TRUE(typeInto(terminal, hello).value("ok").toBool());
    EXPECT_EQ(terminal.take(hello.size()).toStdString(), hello.toStdString());
    // The second program hangs too, with every place left typed into it, and those the terminal has
    // read where it has shown so by then (freshly started, it may not have drawn what it was asked).
    second.setPaused(true);
    const QString secondText = han(50, 0x6000);
    const QString secondError = typeInto(second, secondText).value("error").toString();
    EXPECT_TRUE(secondError == notResponding(40, 50) || secondError == notResponding(38, 50))
        << secondError.toStdString();
    const int secondTyped = secondError == notResponding(40, 50) ? 40 : 38;
    // No place is left that neither of them may still read; the terminal's own, once read, take its
    // next text where the second program left them.
    const QString world = QString::fromUtf8("世界\n");
    if (secondTyped == 40) {
        EXPECT_EQ(typeInto(terminal, world).value("error").toString(),
                  "The keys for text are held for a program that is not responding: typed 0 of 3 characters");
        // The first program is gone: its keys are free.
        recorder.reset();
    }
    EXPECT_TRUE(typeInto(terminal, world).value("ok").toBool());
    EXPECT_EQ(terminal.take(world.size()).toStdString(), world.toStdString());
    // The second comes back to the characters it was sent.
    second.setPaused(false);
    EXPECT_EQ(typed(second.takeTyped(secondTyped)).toStdString(), secondText.left(secondTyped).toStdString());
}

// Toolkits drop the symbols of a line feed and a tab: they are typed as Return and Tab, also when a
// held key changes what the keyboard's own keys type.
TEST_F(InputFixture, LineBreaksAndTabsAreTypedAsReturnAndTab) {
    const QString text = QStringLiteral("ls\ncd src\tx\n");
    for (const bool shiftHeld : {false, true}) {
        SCOPED_TRACE(shiftHeld ? "Shift held" : "plain");
        if (shiftHeld) {
            ok(key(56, true));
        }
        recorder->drain();
        ok({{"op", "text"}, {"text", text}});
        std::vector<unsigned long> symbols;
        for (const Event& event : only(recorder->drain(), {Event::KeyDown})) {
            if (event.keysym == XK_Return || event.keysym == XK_Tab) {
                symbols.push_back(event.keysym);
            }
        }
        EXPECT_EQ(symbols, (std::vector<unsigned long>{XK_Return, XK_Tab, XK_Return}));
        ok({{"op", "release"}});
    }
}

// A busy program reads its events after the helper has answered: text the keyboard can type on its
// own keys (either case, punctuation) still reads right then.
TEST_F(InputFixture, TextOnTheKeyboardsOwnKeysReadsRightWhenReadLate) {
    const QString text = QStringLiteral("Hello, World! ls -la ~/src");
    recorder->setPaused(true);
    ok({{"op", "text"}, {"text", text}});
    recorder->setPaused(false);
    QString typed;
    for (const Event& event : only(recorder->drain(), {Event::KeyDown})) {
        typed += event.text;
    }
    EXPECT_EQ(typed, text);
}

// The same for characters typed on lent keys: their symbols stay until the program has read them
// (it answers a ping then), not just until the reply.
TEST_F(InputFixture, TextOnLentKeysReadsRightWhenReadLate) {
    const QString text = QString::fromUtf8("你好，世界。");
    recorder->setPaused(true);
    ok({{"op", "text"}, {"text", text}});
    recorder->setPaused(false);
    EXPECT_EQ(typed(recorder->drain()).toStdString(), text.toStdString());
}

TEST_F(InputFixture, ScrollSumsPixelsIntoWheelClicks) {
    const struct {
        double dx, dy;
        std::vector<unsigned> buttons;
    } rows[] = {
        {0, 30, {}},       // 30 kept
        {0, 30, {4}},      // 60: one click up, 20 kept
        {0, -100, {5, 5}}, // -80: two clicks down
        {85, 0, {6, 6}},   // 5 kept
        {-10.9, 0, {}},    // -5 kept (truncated)
        {-35, 0, {7}},     // -40: one click
    };
    for (const auto& row : rows) {
        ok({{"op", "scroll"}, {"dx", row.dx}, {"dy", row.dy}});
        std::vector<unsigned> pressed;
        for (const Event& event : only(recorder->drain(), {Event::ButtonDown})) {
            pressed.push_back(event.button);
        }
        EXPECT_EQ(pressed, row.buttons) << row.dx << "," << row.dy;
    }
    EXPECT_EQ(error({{"op", "scroll"}, {"dx", 2000.5}}), "Invalid dx");
    EXPECT_EQ(error({{"op", "scroll"}, {"dy", true}}), "Invalid dy");
}

TEST_F(InputFixture, ReleaseLetsEverythingGo) {
    ok(key(56, true));
    ok(key(0, true));
    ok(pointer(0.5, 0.5, "down", 0));
    ok(pointer(0.5, 0.5, "down", 1));
    recorder->drain();
    ok({{"op", "release"}});
    std::vector<Event> seen = only(recorder->drain(), {Event::KeyUp, Event::ButtonUp});
    std::vector<unsigned long> keys;
    std::vector<unsigned> buttons;
    for (const Event& event : seen) {
        if (event.kind == Event::KeyUp) {
            keys.push_back(event.keysym == XK_A ? XK_a : event.keysym); // Shift may still be down
        } else {
            buttons.push_back(event.button);
        }
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<unsigned long>{XK_a, XK_Shift_L}));
    EXPECT_EQ(buttons, (std::vector<unsigned>{1, 3}));
    // Nothing is held any more: a second release posts nothing.
    ok({{"op", "release"}});
    EXPECT_TRUE(recorder->drain().empty());
}

TEST(DesktopInputClicks, CountsClicksWithinTheIntervalAndDistance) {
    XvfbServer server(200, 200);
    ASSERT_TRUE(server.started());
    std::chrono::milliseconds now{1'000'000};
    vld::X11Input input([&] { return now; }, std::chrono::milliseconds(0), server.display().toStdString());
    const vld::DesktopGeometry geometry{1, QRectF(0, 0, 200, 200)};
    auto click = [&](double x, int button = 0) {
        input.pointer({{"x", x}, {"y", 0.5}, {"action", "click"}, {"button", button}}, geometry);
        return input.clickCount();
    };
    std::vector<qint64> counts;
    for (int i = 0; i < 4; ++i) {
        counts.push_back(click(0.5));
        now += std::chrono::milliseconds(100);
    }
    now += std::chrono::milliseconds(400);
    counts.push_back(click(0.5));
    EXPECT_EQ(counts, (std::vector<qint64>{1, 2, 3, 3, 1}));
    now += std::chrono::milliseconds(100);
    EXPECT_EQ(click(0.5 + 5.0 / 199), 1); // 5 points away
    now += std::chrono::milliseconds(100);
    EXPECT_EQ(click(0.5 + 5.0 / 199, 1), 1); // another button
    now += std::chrono::milliseconds(399);
    EXPECT_EQ(click(0.5 + 5.0 / 199, 1), 2); // just inside the interval
}

// Desktop switching needs a window manager that speaks EWMH; without one it says so.
TEST(DesktopSpaces, SwitchUnderAWindowManagerAndRefuseWithoutOne) {
    XvfbServer server(400, 300);
    ASSERT_TRUE(server.started());
    HelperProcess helper(server.display());
    EXPECT_EQ(helper.call("n", {{"op", "space"}, {"direction", "next"}}).value("error"),
              "Space switching is not available on this desktop");
    EXPECT_EQ(helper.call("b", {{"op", "space"}, {"direction", "up"}}).value("error"),
              "Invalid Space direction");
    EXPECT_EQ(helper.call("e", {{"op", "space"}}).value("error"), "Invalid Space direction");

    const vldtest::WindowManager manager(server.display());
    ASSERT_TRUE(manager.ready());
    std::unique_ptr<vld::XConnection> x = vld::XConnection::open(server.display().toLatin1().constData());
    auto current = [&] { return x->cardinalProperty(x->root(), "_NET_CURRENT_DESKTOP"); };
    ASSERT_EQ(current(), 0);
    const long desktops = x->cardinalProperty(x->root(), "_NET_NUMBER_OF_DESKTOPS");
    ASSERT_GE(desktops, 2);

    auto step = [&](const QString& direction) {
        const QJsonObject reply = helper.call("s", {{"op", "space"}, {"direction", direction}});
        EXPECT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
        const long before = current();
        for (int i = 0; i < 100; ++i) {
            QThread::msleep(10);
            if (current() != before) {
                break;
            }
        }
        return current();
    };
    EXPECT_EQ(step("previous"), 0); // no wrap at the first desktop
    EXPECT_EQ(step("next"), 1);
    EXPECT_EQ(step("previous"), 0);
    EXPECT_EQ(helper.finish(), 0);
}

// The desktop is asked for its overview where it offers one; whether it showed one or not, the
// answer is "delivered".
TEST(DesktopSpaces, OverviewAsksTheDesktopAndIsDeliveredWithOrWithoutOne) {
    XvfbServer server(400, 300);
    ASSERT_TRUE(server.started());
    ASSERT_FALSE(vltest::privateBusAddress().isEmpty());
    std::atomic<int> shown{0};
    const struct {
        const char* desktop;
        std::function<QObject*()> make;
        QString name, path;
    } cases[] = {
        {"GNOME Shell", [&] { return new vldtest::ShellStandIn(shown); }, "org.gnome.Shell",
         "/org/gnome/Shell"},
        {"KWin", [&] { return new vldtest::KWinShortcutsStandIn(shown); }, "org.kde.kglobalaccel",
         "/component/kwin"},
        {"none", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktop);
        shown = 0;
        std::unique_ptr<vldtest::DesktopService> service;
        if (c.make) {
            service = std::make_unique<vldtest::DesktopService>(c.make(), c.name, c.path);
            ASSERT_TRUE(service->isRegistered());
        }
        HelperProcess helper(server.display(), {{"DBUS_SESSION_BUS_ADDRESS", vltest::privateBusAddress()}});
        const QJsonObject reply = helper.call("o", {{"op", "space"}, {"direction", "overview"}});
        EXPECT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
        EXPECT_EQ(reply.value("data").toObject(), QJsonObject({{"state", "delivered"}}));
        EXPECT_EQ(shown, c.make ? 1 : 0) << "asked once, before the reply";
        EXPECT_EQ(helper.finish(), 0);
    }
}

// Once its display is gone the helper answers as one that never had a display, and sits idle. The
// connection that hears a window's answers to pings stays readable for good once its server ended:
// nothing may go on watching it.
TEST(DesktopDisplayLost, AfterTypingIntoAPingingWindowTheHelperIdlesAndAnswersAsWithoutADisplay) {
    auto server = std::make_unique<XvfbServer>(400, 300);
    ASSERT_TRUE(server->started());
    // The helper knows its display by a name no other server can take once this one has ended: the
    // next Xvfb started on the machine takes the lowest free display number, quite possibly this one.
    DisplayRelay relay(server->display());
    ASSERT_TRUE(relay.started());
    auto recorder = std::make_unique<InputRecorder>(server->display());
    ASSERT_TRUE(recorder->ready());
    HelperProcess helper(relay.display());
    // A character the keyboard lacks borrows a spare key; the window is asked whether it has read it
    // before the reply.
    const QJsonObject typed = helper.call("t", {{"op", "text"}, {"text", QString::fromUtf8("你")}});
    ASSERT_TRUE(typed.value("ok").toBool()) << typed.value("error").toString().toStdString();
    recorder.reset();
    // Every connection of the helper ends, and none it opens later reaches a server.
    relay.cut();
    server->kill();

    // The helper's connections had all ended before the first request was sent: by the time it has
    // answered these, its event loop has run with their end to be seen.
    HelperProcess withoutDisplay(":99999");
    const QJsonObject requests[] = {
        {{"op", "status"}},
        {{"op", "text"}, {"text", "x"}},
        {{"op", "pointer"}, {"x", 0.5}, {"y", 0.5}},
        {{"op", "capture"}},
    };
    for (const QJsonObject& request : requests) {
        EXPECT_EQ(helper.call("r", request), withoutDisplay.call("r", request))
            << request.value("op").toString().toStdString();
    }

    // A helper still watching a socket that stays readable never sleeps again; an idle one does.
    const qint64 pid = helper.processId();
    const std::optional<ProcessSample> before = sample(pid);
    ASSERT_TRUE(before);
    std::optional<ProcessSample> after;
    const bool asleep = QTest::qWaitFor(
        [&] {
            after = sample(pid);
            return after && after->mainThreadAsleep;
        },
        20000);
    ASSERT_TRUE(after);
    EXPECT_TRUE(asleep);
    EXPECT_LT(after->cpu - before->cpu, std::chrono::seconds(1))
        << "CPU time used meanwhile: " << (after->cpu - before->cpu).count() << " ms";
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(withoutDisplay.finish(), 0);
}

namespace {

// Whether a key press typed text or a line break, rather than being a modifier key's own press.
bool typesSomething(const Event& event) {
    return event.kind == Event::KeyDown && !IsModifierKey(event.keysym);
}

} // namespace

// Another client holds a modifier key as a text begins (the person's keyboard, an on-screen keyboard,
// `xdotool keydown`): the text lets it go, so that its own keys type as planned, and would press it
// again as it ends for a holder who holds it still. Here the holder lets go during the text, as it
// begins or after some of its keys, and the server drops that let-go, the key being up already. The
// key is up after the text, and the person's next keys type plain. A helper killed in the midst of its
// text leaves it up too, and no helper after it presses it for nobody.
TEST_F(InputFixture, AKeyItsHolderLetsGoDuringATextIsUpAfterIt) {
    const std::unique_ptr<vld::XConnection> machine =
        vld::XConnection::open(server.display().toLatin1().constData());
    Display* dpy = machine->display();
    int xtest = 0, event = 0, error = 0;
    ASSERT_TRUE(XQueryExtension(dpy, "XTEST", &xtest, &event, &error));
    const struct {
        const char* what;
        KeySym key;
        unsigned mask;
        int passing; // the helper's XTest requests that pass after the let-go of the key before it is held
        bool killed;
    } rows[] = {
        {"Shift let go as the text begins", XK_Shift_L, ShiftMask, -1, false},
        {"Control let go after some of its keys", XK_Control_L, ControlMask, 40, false},
        {"Alt let go after some of its keys", XK_Alt_L, Mod1Mask, 40, false},
        {"Shift let go as the helper is killed in its text", XK_Shift_L, ShiftMask, 40, true},
    };
    const QString text = QStringLiteral("abc DEF ") + han(100) + QString::fromUtf8(" 😀 end");
    auto isDown = [&](KeyCode keycode) {
        char down[32] = {};
        XQueryKeymap(dpy, down);
        return vld::keyDown(down, keycode);
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const KeyCode held = XKeysymToKeycode(dpy, row.key);
        XTestFakeKeyEvent(dpy, held, True, CurrentTime);
        XSync(dpy, False);
        recorder->drain();
        // The helper is held back by the relay outside its holds of the server, after the one in
        // which its text lets go of the key, or a later one: the holder lets go meanwhile.
        DisplayRelay relay(server.display());
        ASSERT_TRUE(relay.started());
        HelperProcess typing(relay.display());
        ASSERT_TRUE(typing.call("s", {{"op", "status"}}).value("ok").toBool());
        relay.holdAfterNext(xtest, X_UngrabServer);
        typing.send({{"id", "t"}, {"op", "text"}, {"text", text}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return relay.holding(); }, 30000));
        ASSERT_FALSE(isDown(held)) << "the text did not let go of the key";
        if (row.passing >= 0) {
            relay.letThroughAndHoldAfterNext(xtest, X_UngrabServer, row.passing);
            ASSERT_TRUE(QTest::qWaitFor([&] { return relay.holding(); }, 30000));
        }
        XTestFakeKeyEvent(dpy, held, False, CurrentTime);
        XSync(dpy, False);
        if (row.killed) {
            // What it sent after the hold never reaches the server: the relay ends the connection.
            ASSERT_TRUE(typing.stop(SIGKILL));
            ASSERT_TRUE(vldtest::endSeen(server.display(), 1));
            // The next helper takes over what it left, and so does one after it.
            recorder->drain();
            const QString more = han(3, 0x6000);
            for (int next = 0; next < 2; ++next) {
                HelperProcess after(server.display());
                const QJsonObject reply = after.call("t", {{"op", "text"}, {"text", more}});
                EXPECT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
                EXPECT_FALSE(isDown(held)) << "a helper after the killed one pressed the key again";
                EXPECT_EQ(after.finish(), 0);
            }
            EXPECT_EQ(typed(recorder->takeTyped(2 * static_cast<std::size_t>(more.size()))).toStdString(),
                      (more + more).toStdString());
        } else {
            relay.letThrough();
            const QJsonObject reply = typing.reply("t");
            ASSERT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
            EXPECT_EQ(typed(recorder->takeTyped(static_cast<std::size_t>(text.toUcs4().size()))).toStdString(),
                      text.toStdString());
            EXPECT_FALSE(isDown(held)) << "the key is down after the text";
            EXPECT_EQ(typing.finish(), 0);
        }
        // The person's next keys type as they are.
        recorder->drain();
        for (const KeySym letter : {XK_a, XK_b}) {
            XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, letter), True, CurrentTime);
            XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, letter), False, CurrentTime);
        }
        XSync(dpy, False);
        const std::vector<Event> next = only(recorder->takeTyped(2), {Event::KeyDown});
        EXPECT_EQ(typed(next).toStdString(), "ab");
        for (const Event& key : next) {
            EXPECT_EQ(key.state & row.mask, 0u) << "the person's key went with the modifier let go";
        }
    }
}

// Held keys and locks change what the keyboard's keys type: Control turns letters into control
// characters, Caps Lock into capitals. A text lifts them while it types, keeps the characters the
// keyboard has on its own keys, and puts everything back afterwards, whoever held or locked them.
TEST_F(InputFixture, TextTypesItsOwnCharactersWhateverIsHeldOrLocked) {
    const std::unique_ptr<vld::XConnection> machine =
        vld::XConnection::open(server.display().toLatin1().constData());
    Display* dpy = machine->display();
    const unsigned numLock = XkbKeysymToModifiers(dpy, XK_Num_Lock);
    const KeyCode shiftKey = XKeysymToKeycode(dpy, XK_Shift_L);
    ASSERT_NE(numLock, 0u);
    const struct {
        const char* held;
        int wireKey;            // held by a key request; -1: none
        bool shiftAtTheMachine; // held on the machine's keyboard
        unsigned locked;        // modifiers locked
    } rows[] = {
        {"Command held by a key request", 55, false, 0},
        {"Option held by a key request", 58, false, 0},
        {"Shift held by a key request", 56, false, 0},
        {"Shift held at the machine", -1, true, 0},
        {"Caps Lock", -1, false, LockMask},
        {"Num Lock", -1, false, numLock},
    };
    const QString ascii = QStringLiteral("echo cd done\n");
    const QString mixed = QString::fromUtf8("ls é你好Жж\tx\n");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.held);
        if (row.wireKey >= 0) {
            ok(key(row.wireKey, true));
        }
        if (row.shiftAtTheMachine) {
            XTestFakeKeyEvent(dpy, shiftKey, True, CurrentTime);
        }
        XkbLockModifiers(dpy, XkbUseCoreKbd, row.locked, row.locked);
        XSync(dpy, False);
        XkbStateRec before{};
        XkbGetState(dpy, XkbUseCoreKbd, &before);
        recorder->drain();

        // Text the keyboard has stays on its own keys: no key is lent for it.
        const std::vector<KeySym> keysBefore = keymap(server.display());
        ok({{"op", "text"}, {"text", ascii}});
        EXPECT_TRUE(keymap(server.display()) == keysBefore) << "a key was lent for ASCII";
        ok({{"op", "text"}, {"text", mixed}});
        const std::vector<Event> seen = recorder->drain();
        EXPECT_EQ(typed(seen).toStdString(), (ascii + mixed).toStdString());
        EXPECT_EQ(xlibBytes(seen).toHex(' ').toStdString(),
                  (ascii + mixed).toUtf8().replace('\n', '\r').toHex(' ').toStdString());
        for (const Event& event : seen) {
            if (typesSomething(event)) {
                EXPECT_EQ(event.state & ~ShiftMask, 0u) << "a modifier reached " << event.keysym;
            }
        }
        // As it was: the same locks, and the held key still reaches a click.
        XkbStateRec after{};
        XkbGetState(dpy, XkbUseCoreKbd, &after);
        EXPECT_EQ(after.locked_mods, before.locked_mods);
        EXPECT_EQ(after.mods, before.mods);
        ok(pointer(0.5, 0.5, "click"));
        const std::vector<Event> click = only(recorder->drain(), {Event::ButtonDown});
        ASSERT_EQ(click.size(), 1u);
        EXPECT_EQ(click[0].state & 0xff, before.mods & 0xff);

        if (row.wireKey >= 0) {
            ok(key(row.wireKey, false));
        }
        if (row.shiftAtTheMachine) {
            XTestFakeKeyEvent(dpy, shiftKey, False, CurrentTime);
        }
        XkbLockModifiers(dpy, XkbUseCoreKbd, row.locked, 0);
        XSync(dpy, False);
    }
}

// With a second layout locked, the keyboard's own keys type its letters: a text types its own, on the
// first layout, and leaves the second one locked.
TEST_F(InputFixture, TextTypesItsOwnCharactersWithAnotherLayoutLocked) {
    QProcess layouts;
    layouts.start("setxkbmap", {"-display", server.display(), "-layout", "us,ru"});
    ASSERT_TRUE(layouts.waitForFinished(10000));
    ASSERT_EQ(layouts.exitCode(), 0);
    keymapAsFound = keyboard(server.display());
    const std::unique_ptr<vld::XConnection> machine =
        vld::XConnection::open(server.display().toLatin1().constData());
    Display* dpy = machine->display();
    XkbLockGroup(dpy, XkbUseCoreKbd, 1);
    XSync(dpy, False);
    const QString text = QString::fromUtf8("abc XYZ, 你好\n");
    ok({{"op", "text"}, {"text", text}});
    const std::vector<Event> seen = recorder->drain();
    EXPECT_EQ(typed(seen).toStdString(), text.toStdString());
    EXPECT_EQ(xlibBytes(seen).toStdString(), text.toUtf8().replace('\n', '\r').toStdString());
    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    EXPECT_EQ(state.locked_group, 1);
    XkbLockGroup(dpy, XkbUseCoreKbd, 0);
    XSync(dpy, False);
}

// A line ending of a carriage return, with or without a line feed, is one line break: one Return.
TEST_F(InputFixture, CarriageReturnsAndLineFeedsAreOneReturnEach) {
    ok({{"op", "text"}, {"text", "line1\r\nline2\r\nx\ry\n\r"}});
    const std::vector<Event> seen = recorder->drain();
    EXPECT_EQ(typed(seen).toStdString(), "line1\nline2\nx\ny\n\n");
}

// A program that takes no pings and is stopped with a text unread holds the keys it was typed on, as a
// hung program that takes pings does: a long text into another program meanwhile takes other keys.
TEST_F(InputFixture, AStoppedProgramWithoutPingsHoldsItsKeysWhileTextsGoElsewhere) {
    const int spare = spareKeys(server.display());
    ASSERT_GT(spare, 2);
    for (const auto kind :
         {vldtest::RealProgram::xterm, vldtest::RealProgram::st, vldtest::RealProgram::tk}) {
        SCOPED_TRACE(vldtest::RealProgram::name(kind));
        vldtest::RealProgram program(kind, server.display());
        ASSERT_TRUE(program.ready());
        const QString held = QString::fromUtf8("世界\n");
        program.pause();
        ok({{"op", "text"}, {"text", held}});
        recorder->focus();
        const QString elsewhere = han(2 * spare, 0x7000);
        ok({{"op", "text"}, {"text", elsewhere}});
        EXPECT_EQ(typed(recorder->takeTyped(elsewhere.size())).toStdString(), elsewhere.toStdString());
        QTest::qWait(1500); // stopped for longer than any guess of when it reads
        program.resume();
        EXPECT_EQ(program.take(held.size()).toStdString(), held.toStdString());
        // Woken, it read the changes made meanwhile while it read the keymap again, and may have
        // missed them: characters still on the keys of the other text are typed right into it too.
        program.focus();
        const QString again = elsewhere.right(3) + "\n";
        ok({{"op", "text"}, {"text", again}});
        EXPECT_EQ(program.take(again.size()).toStdString(), again.toStdString());
        recorder->focus();
        recorder->drain();
    }
}

// A person keeps typing and moving the pointer while a text waits for a program that does not answer:
// the text gives way and says how far it got, every request is answered in order, and the helper
// stays.
TEST_F(InputFixture, APersonTypingWhileATextWaitsNeverEndsTheHelper) {
    const int round = carried(server.display());
    recorder->setPaused(true);
    helper->send({{"id", "t"}, {"op", "text"}, {"text", han(400)}});
    // Eight keys a second, down and up as a viewer sends them, and the pointer moved sixty times a
    // second, for six seconds: longer than the text would wait for the program.
    QStringList ids;
    QElapsedTimer clock;
    clock.start();
    int keysSent = 0, movesSent = 0;
    while (clock.elapsed() < 6000) {
        if (keysSent * 125 <= clock.elapsed()) {
            for (const bool down : {true, false}) {
                ids << QStringLiteral("k%1%2").arg(keysSent).arg(down ? "d" : "u");
                helper->send({{"id", ids.back()}, {"op", "key"}, {"code", 0}, {"down", down}});
            }
            ++keysSent;
        }
        if (movesSent * 16 <= clock.elapsed()) {
            ids << QStringLiteral("m%1").arg(movesSent);
            helper->send(
                {{"id", ids.back()}, {"op", "pointer"}, {"x", 0.25 + (movesSent % 100) / 400.0}, {"y", 0.5}});
            ++movesSent;
        }
        QTest::qWait(4);
    }
    helper->send({{"id", "s"}, {"op", "status"}});
    const QJsonObject text = helper->next(30000);
    EXPECT_EQ(text.value("id"), "t");
    EXPECT_TRUE(
        text.value("error").toString().endsWith(QStringLiteral("typed %1 of 400 characters").arg(round)))
        << text.value("error").toString().toStdString();
    for (const QString& id : ids) {
        const QJsonObject reply = helper->next(30000);
        ASSERT_EQ(reply.value("id").toString(), id) << QJsonDocument(reply).toJson().toStdString();
        EXPECT_TRUE(reply.value("ok").toBool());
    }
    EXPECT_EQ(helper->next(30000).value("id"), "s");
    recorder->setPaused(false);
    EXPECT_EQ(typed(recorder->takeTyped(round)).left(round).toStdString(), han(round).toStdString());
}

// A program that hangs reads its keys later with the state they were typed in. Typed with Shift held,
// the shifted levels of its keys would read as what a later text puts there for another program;
// typed as with nothing held, the hung program reads its own characters.
TEST_F(InputFixture, AProgramThatHungWhileShiftWasHeldReadsItsOwnCharacters) {
    const int spare = spareKeys(server.display());
    ASSERT_GT(spare, 3);
    InputRecorder other(server.display(), false);
    ASSERT_TRUE(other.ready());
    recorder->focus();
    recorder->setPaused(true);
    ok(key(56, true));
    const QString own = han(spare);
    ok({{"op", "text"}, {"text", own}});
    ok(key(56, false));
    other.focus();
    const QString elsewhere = han(3, 0x6000);
    ok({{"op", "text"}, {"text", elsewhere}});
    EXPECT_EQ(typed(other.takeTyped(3)).toStdString(), elsewhere.toStdString());
    recorder->setPaused(false);
    EXPECT_EQ(typed(recorder->takeTyped(own.size())).toStdString(), own.toStdString());
}

// Programs that read the keymap again as soon as they hear of a change (Tk, Xt programs) forget the
// changes they hear of meanwhile: on a loaded machine, the keys of a text's later notices kept their
// old symbols there. The keys a text lends at once reach programs as one change of the keymap.
TEST_F(InputFixture, KeysLentTogetherChangeTheKeymapOnce) {
    vldtest::KeymapChanges changes(server.display());
    ASSERT_TRUE(changes.ready());
    const QString text = han(10, 0x8000);
    ok({{"op", "text"}, {"text", text}});
    EXPECT_EQ(typed(recorder->takeTyped(text.size())).toStdString(), text.toStdString());
    EXPECT_EQ(changes.count(), 1);
}
