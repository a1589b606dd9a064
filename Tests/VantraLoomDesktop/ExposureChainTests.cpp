#include "ExposureChain.h"
#include "InputFixture.h"
#include "RealProgram.h"
#include "XConnection.h"
#include "XvfbServer.h"

#include <QRect>
#include <QTest>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <algorithm>
#include <chrono>
#include <optional>
#include <poll.h>

using vldtest::RealProgram;

namespace {

using Clock = std::chrono::steady_clock;

// Puts a question to the program whose top-level window `chain` watches and hears its drawings until
// one answers, or `within` has passed: the presses the answer covers. `reading`: what the program is
// doing meanwhile.
std::optional<quint64> askAndHear(Display* dpy, int damageEvent, vld::ExposureChain& chain, quint64 covers,
                                  std::chrono::milliseconds within,
                                  const vld::ExposureChain::Reading& reading = {}) {
    const Clock::time_point deadline = Clock::now() + within;
    chain.ask(dpy, covers, 0, Clock::now());
    for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
        const std::optional<Clock::time_point> later = chain.send(dpy, true, now);
        while (XPending(dpy)) {
            XEvent event;
            XNextEvent(dpy, &event);
            if (event.type != damageEvent + XDamageNotify) {
                continue;
            }
            const auto& report = reinterpret_cast<const XDamageNotifyEvent&>(event);
            const QRect area(report.area.x, report.area.y, report.area.width, report.area.height);
            if (const std::optional<quint64> answered =
                    chain.drawn(area, report.serial, reading, Clock::now(), report.more)) {
                return answered;
            }
        }
        // Until the next drawing, or until the chain has more to send.
        const auto wait =
            std::clamp(std::chrono::ceil<std::chrono::milliseconds>(later.value_or(deadline) - now),
                       std::chrono::milliseconds(1), std::chrono::milliseconds(100));
        pollfd connection{ConnectionNumber(dpy), POLLIN, 0};
        poll(&connection, 1, static_cast<int>(wait.count()));
    }
    return std::nullopt;
}

} // namespace

// A display of its own, watched for damage reports over a connection of the test's.
struct ExposureQuestions : ::testing::Test {
    vldtest::XvfbServer server{1600, 1000};
    // Connected throughout: the server starts over whenever its last client leaves.
    const std::unique_ptr<vld::XConnection> x =
        vld::XConnection::open(server.display().toLatin1().constData());
    Display* dpy = x ? x->display() : nullptr;
    int damageEvent = 0, damageError = 0;

    void SetUp() override {
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(x);
        ASSERT_TRUE(XDamageQueryExtension(dpy, &damageEvent, &damageError));
    }
};

// A program answers the questions put to it by drawing the corner pixels they expose, whichever of its
// windows shows them: xterm's scroll bar, an Xaw widget, redraws its thumb when exposed and never the
// edge around it, so its corners are passed over for those of the terminal beside it. Questions ask
// the two diagonals in turn: each is answered.
TEST_F(ExposureQuestions, ARealProgramAnswersWhicheverOfItsWindowsShowsItsCorners) {
    const struct {
        const char* program;
        RealProgram::Kind kind;
        QStringList arguments;
    } rows[] = {
        {"xterm", RealProgram::xterm, {}},
        {"xterm with a scroll bar on its right", RealProgram::xterm, {"-sb", "-rightbar"}},
        {"xterm with a scroll bar on its left", RealProgram::xterm, {"-sb"}},
        {"Tk", RealProgram::tk, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.program);
        RealProgram::Options options;
        options.arguments = row.arguments;
        RealProgram program(row.kind, server.display(), options);
        ASSERT_TRUE(program.ready());
        vld::ExposureChain chain(program.windowId());
        chain.watch(dpy, Clock::now());
        for (const quint64 covers : {1, 2, 3}) {
            EXPECT_EQ(askAndHear(dpy, damageEvent, chain, covers, std::chrono::seconds(10)), covers)
                << "question " << covers;
        }
        chain.unwatch(dpy);
    }
}

// A terminal is asked, then stopped before it could answer, and covered. What comes to show of it
// once the cover goes is painted by the server, not drawn by the terminal: that painting answers
// nothing asked before, however late it is heard after the change that showed it, and whether that
// change is told by the terminal's window or only by the cover's while what shows was still to be
// found again. The terminal, woken, answers all the same.
TEST_F(ExposureQuestions, WhatTheServerPaintsAsAWindowShowsAgainAnswersNothing) {
    const struct {
        const char* change;
        // Else only by the cover's, as the root window's children change: the terminal's window would
        // stay partly covered by another.
        bool toldByItsWindow;
    } rows[] = {
        {"the terminal's window tells what came to show", true},
        {"only the cover tells, what shows being still to find", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.change);
        RealProgram::Options options;
        options.arguments = QStringList{"-geometry", "40x10+100+100"};
        RealProgram program(RealProgram::xterm, server.display(), options);
        ASSERT_TRUE(program.ready());
        const unsigned long top = program.windowId();
        vld::ExposureChain chain(top);
        chain.watch(dpy, Clock::now());
        ASSERT_EQ(askAndHear(dpy, damageEvent, chain, 1, std::chrono::seconds(10)), 1u)
            << "answered at first";

        program.pause();
        chain.ask(dpy, 2, 0, Clock::now());
        while (!chain.askedSince()) {
            const Clock::time_point now = Clock::now();
            const std::optional<Clock::time_point> later = chain.send(dpy, true, now);
            if (!chain.askedSince()) {
                // Its pixels are watched a while before they are asked.
                ASSERT_TRUE(later) << "nothing to send, nothing to wait for";
                pollfd connection{ConnectionNumber(dpy), POLLIN, 0};
                poll(&connection, 1,
                     static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*later - now).count()));
            }
        }
        XSelectInput(dpy, top, VisibilityChangeMask);
        XSelectInput(dpy, x->root(), SubstructureNotifyMask);
        XSync(dpy, False);
        // Each event is heard in a batch of its own, a while after the one before.
        Clock::time_point heardAt = Clock::now();
        bool uncovering = false;
        auto hearAll = [&]() -> std::optional<quint64> {
            XSync(dpy, False);
            std::optional<quint64> answered;
            while (XPending(dpy)) {
                XEvent event;
                XNextEvent(dpy, &event);
                heardAt += vld::ExposureChain::aftermath;
                if (event.type == VisibilityNotify && (row.toldByItsWindow || !uncovering)) {
                    chain.reshown(heardAt, event.xany.serial);
                } else if (event.type == MapNotify || event.type == UnmapNotify) {
                    chain.othersChanged(dpy, heardAt, event.xany.serial);
                } else if (event.type == damageEvent + XDamageNotify) {
                    const auto& report = reinterpret_cast<const XDamageNotifyEvent&>(event);
                    const QRect area(report.area.x, report.area.y, report.area.width, report.area.height);
                    answered = answered ? answered : chain.drawn(area, report.serial, {}, heardAt);
                }
            }
            chain.reportsTaken(dpy);
            return answered;
        };
        EXPECT_FALSE(hearAll());
        vldtest::Cover cover(server.display());
        cover.lieOver(QRect(0, 0, 800, 600));
        EXPECT_FALSE(hearAll()) << "covered";
        uncovering = true;
        cover.remove();
        EXPECT_FALSE(hearAll()) << "the server's painting taken for the stopped terminal's answer";

        program.resume();
        EXPECT_EQ(askAndHear(dpy, damageEvent, chain, 3, std::chrono::seconds(10)), 2u)
            << "the woken terminal answers what it was asked before it was covered";
        XSelectInput(dpy, x->root(), NoEventMask);
        chain.unwatch(dpy);
    }
}

// st copies its whole window after every batch of events it handles, key presses as well as
// exposures. Keys that reach it in bursts, as a helper on a busy machine types them, are each followed
// by such a copy, heard before any question asks about them: a copy of every pixel at once tells
// nothing of which pixel follows keys, and the question is put and answered, in plain view as with a
// corner covered (each copy then reported in parts). A copy drawn for keys before the question's
// exposure, and heard after it, is no answer.
TEST_F(ExposureQuestions, ATerminalThatCopiesItsWholeWindowWithEachBatchOfKeysIsAskedAndAnswers) {
    // Hears the next drawing, all its parts, as drawn while the keys typed are unread; whether it came,
    // and what it answered.
    auto hearDrawing = [&](vld::ExposureChain& chain, std::optional<quint64>& answered) {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        const vld::ExposureChain::Reading typing{true, Clock::now()};
        while (Clock::now() < deadline) {
            while (XPending(dpy)) {
                XEvent event;
                XNextEvent(dpy, &event);
                if (event.type != damageEvent + XDamageNotify) {
                    continue;
                }
                const auto& report = reinterpret_cast<const XDamageNotifyEvent&>(event);
                const QRect area(report.area.x, report.area.y, report.area.width, report.area.height);
                answered = chain.drawn(area, report.serial, typing, Clock::now(), report.more);
                if (!report.more) {
                    chain.reportsTaken(dpy);
                    XFlush(dpy);
                    return true;
                }
            }
            pollfd connection{ConnectionNumber(dpy), POLLIN, 0};
            poll(&connection, 1, 100);
        }
        return false;
    };
    const QRect window(100, 100, 704, 134); // where st's 100 columns by 10 lines lie
    const struct {
        const char* shows;
        std::optional<QRect> covered;
    } rows[] = {
        {"in plain view", std::nullopt},
        {"its bottom right corner covered", QRect(window.right() - 100, window.bottom() - 50, 200, 100)},
    };
    vldtest::Cover cover(server.display());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shows);
        RealProgram::Options placed;
        placed.arguments = QStringList{"-g", "100x10+100+100"};
        placed.before = "stty -icanon;"; // `cat` reads each key as it comes
        RealProgram st(RealProgram::st, server.display(), placed);
        ASSERT_TRUE(st.ready());
        ASSERT_EQ(st.place(), window);
        if (row.covered) {
            cover.lieOver(*row.covered);
        }
        vld::ExposureChain chain(st.windowId());
        chain.watch(dpy, Clock::now());
        ASSERT_EQ(askAndHear(dpy, damageEvent, chain, 1, std::chrono::seconds(10)), 1u)
            << "answered at first";
        // Whatever it drew meanwhile is taken in: what it draws next is reported.
        st.waitUntilIdle();
        XSync(dpy, True);
        chain.reportsTaken(dpy);

        // Bursts of eight keys, each once st has copied its window for the one before.
        const KeyCode key = XKeysymToKeycode(dpy, XK_a);
        std::optional<quint64> answered;
        for (int burst = 0; burst < 6; ++burst) {
            for (int press = 0; press < 8; ++press) {
                XTestFakeKeyEvent(dpy, key, True, CurrentTime);
                XTestFakeKeyEvent(dpy, key, False, CurrentTime);
            }
            XFlush(dpy);
            ASSERT_TRUE(hearDrawing(chain, answered)) << "no copy of burst " << burst;
            EXPECT_FALSE(answered);
        }
        EXPECT_TRUE(chain.trustedLater()) << "its pixels taken for ones that follow keys";

        // One more burst, copied before the question's exposure is sent and heard after it.
        for (int press = 0; press < 8; ++press) {
            XTestFakeKeyEvent(dpy, key, True, CurrentTime);
            XTestFakeKeyEvent(dpy, key, False, CurrentTime);
        }
        XSync(dpy, False);
        st.pause();
        chain.ask(dpy, 2, 0, Clock::now());
        chain.send(dpy, true, Clock::now());
        ASSERT_TRUE(chain.askedSince()) << "not asked";
        ASSERT_TRUE(hearDrawing(chain, answered)) << "no copy of the last burst";
        EXPECT_FALSE(answered) << "a copy drawn for keys before the exposure taken for its answer";
        st.resume();
        EXPECT_EQ(askAndHear(dpy, damageEvent, chain, 2, std::chrono::seconds(10), {true, Clock::now()}), 2u);
        EXPECT_EQ(st.take(7 * 8).toStdString(), std::string(7 * 8, 'a'));
        chain.unwatch(dpy);
        cover.remove();
    }
}

// A program that copies its whole window once it has handled a batch of events, as st does, caught
// between reading a batch of keys and copying its window for them: the question's exposure comes
// meanwhile, and waits unread behind the keys. The copy, heard after the exposure was sent, is drawn
// for the keys alone: no answer, however much of the window it draws. Once the program has handled the
// exposure, its copies answer.
TEST_F(ExposureQuestions, ACopyDrawnForKeysReadJustBeforeTheExposureCameIsNoAnswer) {

    // The program: a window of its own connection that it copies whole, as st does.
    const std::unique_ptr<vld::XConnection> program =
        vld::XConnection::open(server.display().toLatin1().constData());
    ASSERT_TRUE(program);
    Display* own = program->display();
    XSetWindowAttributes attributes{};
    attributes.event_mask = ExposureMask | StructureNotifyMask;
    attributes.override_redirect = True;
    const Window window =
        XCreateWindow(own, program->root(), 100, 100, 400, 200, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWEventMask | CWOverrideRedirect, &attributes);
    XMapWindow(own, window);
    XSync(own, False);
    const GC gc = XCreateGC(own, window, 0, nullptr);
    unsigned long shade = 0;
    auto copyWindow = [&] {
        XSetForeground(own, gc, shade++ & 0xffffff);
        XFillRectangle(own, window, gc, 0, 0, 400, 200);
        XFlush(own);
    };
    // Handles every event waiting, then copies its window, where there were any.
    auto handleEvents = [&] {
        bool any = false;
        while (XPending(own)) {
            XEvent event;
            XNextEvent(own, &event);
            any = true;
        }
        if (any) {
            copyWindow();
        }
    };

    vld::ExposureChain chain(window);
    chain.watch(dpy, Clock::now());
    const vld::ExposureChain::Reading typing{true, Clock::now()};
    // Hears the drawings reported by now; what the last of them answered.
    auto hear = [&] {
        std::optional<quint64> answered;
        XSync(dpy, False);
        while (XPending(dpy)) {
            XEvent event;
            XNextEvent(dpy, &event);
            if (event.type == damageEvent + XDamageNotify) {
                const auto& report = reinterpret_cast<const XDamageNotifyEvent&>(event);
                const QRect area(report.area.x, report.area.y, report.area.width, report.area.height);
                if (const std::optional<quint64> covers =
                        chain.drawn(area, report.serial, typing, Clock::now(), report.more)) {
                    answered = covers;
                }
                if (!report.more) {
                    chain.reportsTaken(dpy);
                }
            }
        }
        return answered;
    };
    // Runs the program and the question until it is answered: the presses it covers.
    auto answer = [&] {
        std::optional<quint64> answered;
        (void)QTest::qWaitFor(
            [&] {
                chain.send(dpy, true, Clock::now());
                XSync(dpy, False);
                handleEvents();
                XSync(own, False);
                answered = hear();
                return answered.has_value();
            },
            10000);
        return answered;
    };
    // Asked and answered once, its pixels watched long enough to be asked.
    handleEvents();
    (void)hear();
    chain.ask(dpy, 1, 0, Clock::now());
    ASSERT_EQ(answer(), 1u) << "answered at first";

    chain.ask(dpy, 2, 0, Clock::now());
    // Sent while the program, its keys read, has still to copy its window for them.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            chain.send(dpy, true, Clock::now());
            return chain.askedSince().has_value();
        },
        10000));
    XSync(dpy, False);
    copyWindow();
    XSync(own, False);
    EXPECT_FALSE(hear()) << "the copy for the keys read before the exposure taken for its answer";
    EXPECT_EQ(answer(), 2u);

    XFreeGC(own, gc);
    chain.unwatch(dpy);
}

// A question that takes two drawings (the terminal was just shown, and may still have the server's
// exposure to handle) has the drawing of its first exposure heard late, as by a helper stopped a while
// meanwhile: the program answered that far, and is asked from the second exposure on, sent only then.
// Counted from the first, a program that answers at once would seem to have kept silent the whole
// while the helper was stopped.
TEST_F(ExposureQuestions, AQuestionWhoseFirstDrawingIsHeardLateIsAskedFromTheExposureSentThen) {
    RealProgram program(RealProgram::xterm, server.display());
    ASSERT_TRUE(program.ready());
    vld::ExposureChain chain(program.windowId());
    chain.watch(dpy, Clock::now());
    chain.ask(dpy, 1, 0, Clock::now());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            chain.send(dpy, true, Clock::now());
            return chain.askedSince().has_value();
        },
        10000));
    const Clock::time_point first = *chain.askedSince();
    const Clock::time_point late = first + std::chrono::seconds(2);
    program.waitUntilIdle(); // it has drawn what it was asked
    XSync(dpy, False);
    while (XPending(dpy)) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type == damageEvent + XDamageNotify) {
            const auto& report = reinterpret_cast<const XDamageNotifyEvent&>(event);
            const QRect area(report.area.x, report.area.y, report.area.width, report.area.height);
            EXPECT_FALSE(chain.drawn(area, report.serial, {}, late, report.more))
                << "answered in one drawing";
        }
    }
    chain.reportsTaken(dpy);
    ASSERT_TRUE(chain.listed().sent.empty()) << "the first exposure's drawing was not heard";
    chain.send(dpy, true, late);
    ASSERT_TRUE(chain.askedSince());
    EXPECT_TRUE(*chain.askedSince() == late) << "asked since the first exposure, two seconds before";
    EXPECT_EQ(askAndHear(dpy, damageEvent, chain, 1, std::chrono::seconds(10)), 1u);
    chain.unwatch(dpy);
}
