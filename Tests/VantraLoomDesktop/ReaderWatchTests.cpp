#include "DisplayRelay.h"
#include "ReaderWatch.h"
#include "RealProgram.h"
#include "XConnection.h"
#include "XvfbServer.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/Xdamage.h>
#include <chrono>
#include <functional>
#include <thread>

using vldtest::DisplayRelay;
using vldtest::RealProgram;

namespace {

std::chrono::milliseconds sinceBoot() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

// Runs the event loop, waiting for events as the helper's does, until `done` or `timeoutMs` have
// passed.
bool runUntil(const std::function<bool()>& done, int timeoutMs) {
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    look.start(1);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

} // namespace

// A terminal draws its answer to a question while the watch is in the midst of a round trip, looking at
// what shows of the terminal as another window comes: the reports of that drawing are read with the
// round trip's reply, and nothing more waits on the connection. They are heard all the same, with
// nothing else coming to wake the watch. (Left unheard, they would also keep the terminal's later
// drawings from being reported.)
TEST(ReaderWatchHearing, ADrawingReadInTheMidstOfARoundTripIsHeard) {
    vldtest::XvfbServer server(800, 600);
    ASSERT_TRUE(server.started());
    const QByteArray display = server.display().toLatin1();
    const std::unique_ptr<vld::XConnection> x = vld::XConnection::open(display.constData());
    ASSERT_TRUE(x);
    RealProgram::Options options;
    options.arguments = QStringList{"-geometry", "40x10+100+100"};
    RealProgram xterm(RealProgram::xterm, server.display(), options);
    ASSERT_TRUE(xterm.ready());
    const unsigned long top = xterm.windowId();
    // The watch alone connects through the relay, which holds it in the midst of a round trip.
    DisplayRelay relay(server.display());
    ASSERT_TRUE(relay.started());
    vld::ReaderWatch watch(sinceBoot, std::chrono::milliseconds(1000), relay.display().toStdString(), nullptr,
                           nullptr);
    const unsigned long reader = watch.receiver(*x, top);
    ASSERT_EQ(watch.sign(reader), vld::ReaderWatch::Sign::drawn);
    watch.allowExposures(true);
    watch.greet(reader);
    watch.typed(reader, 1, sinceBoot());
    watch.ask(*x);
    ASSERT_TRUE(runUntil([&] { return watch.caughtUp(reader); }, 10000)) << "answered at first";

    xterm.pause();
    watch.typed(reader, 2, sinceBoot());
    watch.ask(*x);
    ASSERT_TRUE(runUntil(
        [&] {
            const std::vector<vld::HelperRecord::Asked> asked = watch.listed();
            return !asked.empty() && !asked.front().sent.empty();
        },
        10000))
        << "no exposure was sent";

    // What the terminal draws once it goes on, as the relay holds the watch: its answer, two opposite
    // corners of its window.
    const std::unique_ptr<vld::XConnection> seer = vld::XConnection::open(display.constData());
    ASSERT_TRUE(seer);
    int damageEvent = 0, damageError = 0;
    ASSERT_TRUE(XDamageQueryExtension(seer->display(), &damageEvent, &damageError));
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(seer->display(), top, &attributes));
    const Damage damage = XDamageCreate(seer->display(), top, XDamageReportRawRectangles);
    XSync(seer->display(), False);
    bool answered = false;
    relay.holdAfter(X_GetWindowAttributes);
    std::thread goesOn([&] {
        if (!QTest::qWaitFor([&] { return relay.holding(); }, 10000)) {
            return; // the watch never looked: it is let through as the test ends
        }
        xterm.resume();
        const int right = attributes.width - 1, bottom = attributes.height - 1;
        bool drawn[4] = {}; // top left, top right, bottom left, bottom right
        answered = QTest::qWaitFor(
            [&] {
                while (XPending(seer->display())) {
                    XEvent event;
                    XNextEvent(seer->display(), &event);
                    if (event.type == damageEvent + XDamageNotify) {
                        const auto& report = reinterpret_cast<const XDamageNotifyEvent&>(event);
                        const QRect area(report.area.x, report.area.y, report.area.width, report.area.height);
                        drawn[0] = drawn[0] || area.contains(0, 0);
                        drawn[1] = drawn[1] || area.contains(right, 0);
                        drawn[2] = drawn[2] || area.contains(0, bottom);
                        drawn[3] = drawn[3] || area.contains(right, bottom);
                    }
                }
                return (drawn[0] && drawn[3]) || (drawn[1] && drawn[2]);
            },
            10000);
        relay.letThrough();
    });
    // Another window comes, away from the terminal: the watch looks at what shows of it now.
    const Window other = XCreateSimpleWindow(x->display(), x->root(), 700, 500, 20, 20, 0, 0, 0);
    XMapRaised(x->display(), other);
    XSync(x->display(), False);
    const bool heard = runUntil([&] { return watch.caughtUp(reader); }, 10000);
    relay.letThrough();
    goesOn.join();
    ASSERT_TRUE(answered) << "the terminal did not answer while the watch was held";
    EXPECT_TRUE(heard) << "the terminal's answer read in the midst of a round trip was not heard";
    XDamageDestroy(seer->display(), damage);
    XDestroyWindow(x->display(), other);
    XSync(x->display(), False);
}

// A wait's deadline comes forward as what it waits for comes true: a program seen idle long enough
// after a question turns silent, and its settled keys count as read, with nothing more to wait for.
// The change lands between the wait's look at what it waits for and its look at the deadline; the wait
// ends done, not given up (a helper ending so left those keys lent for the next).
TEST(ReaderWatchWaiting, ADeadlineThatComesForwardAsTheWaitsEndComesTrueEndsItDone) {
    vldtest::XvfbServer server(320, 240);
    ASSERT_TRUE(server.started());
    const std::unique_ptr<vld::XConnection> x =
        vld::XConnection::open(server.display().toLatin1().constData());
    ASSERT_TRUE(x);
    vld::ReaderWatch watch(sinceBoot, std::chrono::milliseconds(1000), server.display().toStdString(),
                           nullptr, nullptr);
    const auto far = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool cameTrue = false;
    int deadlineLooks = 0;
    const auto deadline = [&] {
        if (++deadlineLooks == 2) {
            cameTrue = true; // in the midst of one round of the wait
        }
        return cameTrue ? std::chrono::steady_clock::time_point{} : far;
    };
    EXPECT_EQ(watch.waitFor(
                  *x, [&] { return cameTrue; }, deadline, false),
              vld::ReaderWatch::Waited::done);
    EXPECT_TRUE(cameTrue);
}
