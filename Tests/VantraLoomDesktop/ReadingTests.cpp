#include "DisplayRelay.h"
#include "InputFixture.h"
#include "RealProgram.h"
#include "Support/ProcessStatus.h"
#include "XConnection.h"

#include <QTest>
#include <X11/Xlib.h>
#include <csignal>
#include <gtest/gtest.h>
#include <vector>

using vldtest::carried;
using vldtest::DisplayRelay;
using vldtest::expectTypedAndRead;
using vldtest::han;
using vldtest::keymapHas;
using vldtest::readsAs;
using vldtest::RealProgram;
using vldtest::stoppedShort;
using vldtest::typedBeforeStop;
using vldtest::unicodeSymbol;

namespace {

// Real programs that take no pings (xterm, st, Tk), on a display where the helper has to tell by other
// means when they have read the keys it lends.
struct TextIntoRealPrograms : vldtest::InputFixture {
    // Types `text` into the focused `program`, which must read exactly that.
    void typesInto(RealProgram& program, const QString& text) {
        expectRead(program, text, call({{"op", "text"}, {"text", text}}));
    }
    static void expectRead(RealProgram& program, const QString& text, const QJsonObject& reply) {
        expectTypedAndRead(reply, text, [&](int timeoutMs) { return program.take(text.size(), timeoutMs); });
    }
};

// Draws a dot on `window` `times` over, as another client, through its inner windows and away from
// the edges of what it shows; returns once the server has drawn them all.
bool drawDots(const QString& display, unsigned long window, int times) {
    const auto connection = vld::XConnection::open(display.toLatin1().constData());
    if (!connection) {
        return false;
    }
    Display* dpy = connection->display();
    // Two graphics contexts in turn: Xlib would merge drawings with one into a single request.
    GC gcs[2];
    for (GC& gc : gcs) {
        gc = XCreateGC(dpy, window, 0, nullptr);
        XSetSubwindowMode(dpy, gc, IncludeInferiors);
    }
    for (int time = 0; time < times; ++time) {
        XFillRectangle(dpy, window, gcs[time % 2], 40 + time % 64, 40, 1, 1);
    }
    for (GC gc : gcs) {
        XFreeGC(dpy, gc);
    }
    return connection->takeError() == 0;
}

// The memory a process holds, in KiB; -1 where it cannot be read.
qint64 residentKiB(qint64 pid) {
    const std::optional<QByteArray> resident = vltest::processStatus(pid, "VmRSS"); // "1234 kB"
    return resident ? resident->split(' ').value(0).toLongLong() : -1;
}

} // namespace

// A program closed and another opened in its place, as a person does with a terminal: the server
// usually hands the new one the same window ids, yet it is another process, which has read nothing yet and
// may read late.
TEST_F(TextIntoRealPrograms, AProgramOpenedInPlaceOfAClosedOneReadsItsOwnCharacters) {
    for (const auto kind : {RealProgram::xterm, RealProgram::tk}) {
        SCOPED_TRACE(RealProgram::name(kind));
        auto closed = std::make_unique<RealProgram>(kind, server.display());
        ASSERT_TRUE(closed->ready());
        typesInto(*closed, QString::fromUtf8("你好，世界。\n"));
        closed->waitUntilIdle(); // closed a while after it showed its text
        const unsigned long closedWindow = closed->windowId();
        ASSERT_TRUE(closed->close());
        closed.reset();

        RealProgram opened(kind, server.display());
        ASSERT_TRUE(opened.ready());
        SCOPED_TRACE(opened.windowId() == closedWindow ? "opened with the closed one's window id"
                                                       : "opened with a window id of its own");
        opened.focus();
        // Just opened, it is busy for a moment as the text starts.
        const QString text = han(100, 0x5000) + "\n";
        opened.pause();
        helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
        QTest::qWait(500);
        opened.resume();
        expectRead(opened, text, helper->reply("t"));
    }
}

// A key handler that waits for something else before it returns (a short sleep, a round trip to the
// server) leaves the program asleep in the middle of its events: the keys after it are still unread
// in its queue.
TEST_F(TextIntoRealPrograms, TextReadsRightInAProgramWhoseKeyHandlerWaits) {
    const struct {
        const char* handler;
        const char* onKey;
    } rows[] = {
        {"sleeps", "after 30"},
        {"sleeps, then asks the server", "after 30; winfo pointerx ."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.handler);
        RealProgram::Options handler;
        handler.onKey = row.onKey;
        RealProgram program(RealProgram::tk, server.display(), handler);
        ASSERT_TRUE(program.ready());
        // More than the spare keys carry: keys are lent again while keys are still unread.
        typesInto(program, han(carried(server.display()) + 40, 0x5000) + "\n");
    }
}

// A program that goes on handling its events however busy it is otherwise: output it shows without
// pause, a timer that fires every millisecond, a thread of its own asleep or working. It reads its
// keys, and is not one that does not respond.
TEST_F(TextIntoRealPrograms, ProgramsBusyBesidesReadingTheirKeysAreNotCalledNotResponding) {
    const struct {
        const char* busy;
        RealProgram::Kind kind;
        const char* before;
        bool again; // a second text follows at once
    } rows[] = {
        {"printing all the time", RealProgram::xterm, "yes some-build-log-line &", false},
        {"a timer every millisecond", RealProgram::tk, "proc tick {} {after 1 tick}; tick", false},
        {"a worker thread asleep", RealProgram::tk,
         "package require Thread; thread::create {after 100000000}", true},
        {"a worker thread busy", RealProgram::tk, "package require Thread; thread::create {while 1 {}}",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.busy);
        RealProgram::Options busy;
        busy.before = row.before;
        RealProgram program(row.kind, server.display(), busy);
        ASSERT_TRUE(program.ready());
        // More than the spare keys carry: the text waits for the program to read the first keys.
        typesInto(program, han(carried(server.display()) + 40, 0x5000) + "\n");
        if (row.again) {
            typesInto(program, han(40, 0x6000) + "\n");
        }
    }
}

// A helper that cannot read for a while (stopped here, or starved of the processor on a busy
// machine) beside a window drawn without pause, as a terminal printing all the time: the server keeps
// for it one report of what was newly drawn, not every drawing. Reports it could never catch up with
// would keep it from hearing the program's answers at all.
TEST_F(TextIntoRealPrograms, AHelperThatCannotReadIsNotSentEveryDrawing) {
    RealProgram program(RealProgram::xterm, server.display());
    ASSERT_TRUE(program.ready());
    typesInto(program, QString::fromUtf8("你好\n")); // its window is watched from its first text on
    const qint64 before = residentKiB(server.processId());
    ASSERT_GT(before, 0);
    ASSERT_TRUE(vldtest::stopOutsideHolds(*helper, server.display()));
    const bool drawn = drawDots(server.display(), program.windowId(), 2'000'000);
    const qint64 after = residentKiB(server.processId());
    ASSERT_EQ(::kill(static_cast<pid_t>(helper->processId()), SIGCONT), 0);
    ASSERT_TRUE(drawn);
    ASSERT_GT(after, 0);
    // Two million drawings, each reported, would be 61 MiB.
    EXPECT_LT(after - before, 8 * 1024)
        << "the server holds " << after - before << " KiB more for the stopped helper";
    typesInto(program, han(carried(server.display()) + 40, 0x5000) + "\n");
}

// A program the helper cannot see as a process, as over a network (here TCP, relayed to the
// display's socket): it reads every character, also when it reads long after the keys were typed,
// whether it has answered the helper before or is typed into for the first time. (The process the
// server shows for it is the relay, which reads on whatever the program does.)
TEST_F(TextIntoRealPrograms, TextReadsRightInAProgramConnectedOverTheNetwork) {
    const int round = carried(server.display());
    ASSERT_GT(round, 0);
    DisplayRelay relay(server.display());
    ASSERT_TRUE(relay.started());
    char16_t first = 0x5000;
    for (const bool typedBefore : {true, false}) {
        SCOPED_TRACE(typedBefore ? "typed into before" : "typed into for the first time");
        RealProgram::Options overTcp;
        overTcp.connectTo = relay.display();
        RealProgram program(RealProgram::xterm, server.display(), overTcp);
        ASSERT_TRUE(program.ready());
        if (typedBefore) {
            typesInto(program, han(100, first) + "\n");
            first += 100;
            // Having read them shows on the terminal before the helper hears its answer.
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return !vldtest::helpersWaitForReaders(server.display()); }, 10000))
                << "the helper heard no answer";
        }

        // Stopped before the text, and kept stopped once the first round of keys is lent, for longer
        // than any guess of when it reads.
        const QString late = han(2 * round, first) + "\n";
        first += 2 * round;
        program.pause();
        helper->send({{"id", "late"}, {"op", "text"}, {"text", late}});
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return keymapHas(server.display(), unicodeSymbol(late.at(round - 1))); }, 30000));
        QTest::qWait(1500);
        program.resume();
        expectRead(program, late, helper->reply("late"));
    }
}

// A terminal over the network, stopped, its window covered whole: the helper can neither see its
// process nor ask it. Nothing is guessed of what it has read. The places its first text took stay its
// own, also once that helper has ended: the next helper's text takes places still free, and stops
// where none are left. Running again, the terminal reads both texts as typed.
TEST_F(TextIntoRealPrograms, TextsIntoAProgramThatCanNeitherBeSeenNorAskedKeepTheirPlaces) {
    const int round = carried(server.display());
    DisplayRelay relay(server.display());
    ASSERT_TRUE(relay.started());
    RealProgram::Options overTcp;
    overTcp.connectTo = relay.display();
    RealProgram program(RealProgram::xterm, server.display(), overTcp);
    ASSERT_TRUE(program.ready());
    vldtest::Cover cover(server.display());
    cover.lieOver(QRect(0, 0, width, height));
    program.pause();
    const QString firstText = han(40, 0x5000);
    const QJsonObject firstReply = call({{"op", "text"}, {"text", firstText}});
    EXPECT_TRUE(firstReply.value("ok").toBool()) << firstReply.value("error").toString().toStdString();
    ASSERT_EQ(helper->finish(), 0);
    helper = std::make_unique<vldtest::HelperProcess>(server.display());
    const QString secondText = han(200, 0x6000);
    const QJsonObject secondReply = call({{"op", "text"}, {"text", secondText}});
    const QString noSign = QStringLiteral("The focused program gives no sign of reading its keys");
    ASSERT_TRUE(stoppedShort(secondReply, secondText.size(), noSign, round - firstText.size()));
    ASSERT_EQ(helper->finish(), 0);

    program.resume();
    cover.remove();
    const QString sent = firstText + secondText.left(round - firstText.size());
    helper = std::make_unique<vldtest::HelperProcess>(server.display());
    // A line break ends what a terminal passes on.
    EXPECT_TRUE(call({{"op", "text"}, {"text", "\n"}}).value("ok").toBool());
    EXPECT_TRUE(readsAs(program.take(sent.size() + 1), sent + "\n"));
    // Gone, it reads nothing more: the places are free again for the helper that ends next.
    ASSERT_TRUE(program.close());
}

// However much a stopped program has still to read, a text waits for it half a minute at most before
// it says the program is not responding. (Each key it has to read adds a while to the wait, as a busy
// program reads them one after another.)
TEST_F(TextIntoRealPrograms, ATextWaitsForAStoppedProgramHalfAMinuteAtMost) {
    RealProgram terminal(RealProgram::xterm, server.display());
    ASSERT_TRUE(terminal.ready());
    typesInto(terminal, han(3, 0x5000) + "\n");
    terminal.pause();
    const QString sent = QString(800, 'a') + han(200, 0x6000);
    const QJsonObject reply = helper->call("t", {{"op", "text"}, {"text", sent}}, 45000);
    terminal.resume();
    ASSERT_FALSE(reply.isEmpty()) << "no reply within 45 s";
    const std::optional<qsizetype> typedThere =
        typedBeforeStop(reply, sent.size(), "The focused program is not responding");
    ASSERT_TRUE(typedThere) << reply.value("error").toString().toStdString();
    EXPECT_TRUE(call({{"op", "text"}, {"text", "\n"}}).value("ok").toBool());
    EXPECT_TRUE(readsAs(terminal.take(*typedThere + 1), sent.left(*typedThere) + "\n"));
}
