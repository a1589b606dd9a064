#include "HelperRecord.h"
#include "Support/HelperProcess.h"
#include "XConnection.h"
#include "XvfbServer.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

// Puts `state` on the display as the record of a helper that ended: its window is the id of one no
// client has.
void leaveRecord(vld::XConnection& x, const vld::HelperRecord::State& state) {
    const std::vector<long> items = vld::HelperRecord::encode(0x7fff00, 42, state);
    Display* dpy = x.display();
    XChangeProperty(dpy, x.root(), XInternAtom(dpy, "_VANTRALOOM_HELPER_7fff00", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(items.data()),
                    static_cast<int>(items.size()));
    XSync(dpy, False);
}

} // namespace

// A display of its own, and a connection of the test's kept open throughout: the server starts over,
// keymap and all, when its last client leaves.
struct HelperRecords : ::testing::Test {
    vldtest::XvfbServer server{200, 200};
    const std::unique_ptr<vld::XConnection> x =
        vld::XConnection::open(server.display().toLatin1().constData());
    Display* dpy = x ? x->display() : nullptr;

    void SetUp() override {
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(x);
    }
};

// A record as long as a display with many spare keys makes it, left by a helper that ended: the
// next helper reads it whole, however long it is, and finds every key it lent.
TEST_F(HelperRecords, ALongRecordOfAnEndedHelperIsReadWhole) {
    vld::HelperRecord::State left;
    for (unsigned keycode = 8; keycode < 256; ++keycode) {
        vld::HelperRecord::Key key;
        key.keycode = keycode;
        key.generation = keycode;
        for (std::size_t place = 0; place < vld::HelperRecord::places; ++place) {
            key.symbols[place] = 0x01004e00 + keycode * vld::HelperRecord::places + place;
        }
        for (unsigned long reader = 1; reader <= vld::HelperRecord::maxReaders; ++reader) {
            key.readers[reader % vld::HelperRecord::places].push_back(0x400000 + reader);
        }
        left.keys.push_back(key);
    }
    ASSERT_GT(vld::HelperRecord::encode(0x7fff00, 42, left).size(), 4096u);
    leaveRecord(*x, left);

    vld::HelperRecord record(*x);
    const std::vector<vld::HelperRecord::Entry> others = record.others();
    ASSERT_EQ(others.size(), 1u);
    EXPECT_FALSE(others[0].running);
    EXPECT_TRUE(others[0].state == left);
}

// A helper killed in the middle of a text, with a group latched for the key it was about to type, and
// the person locking another layout afterwards: the next helper takes the latch back, and leaves the
// person's layout locked.
TEST_F(HelperRecords, TheLayoutThePersonLockedAfterAHelperWasKilledStaysLocked) {
    QProcess layouts;
    layouts.start("setxkbmap", {"-display", server.display(), "-layout", "us,ru"});
    ASSERT_TRUE(layouts.waitForFinished(10000));
    ASSERT_EQ(layouts.exitCode(), 0);
    vld::HelperRecord::State left;
    left.lift = vld::HelperRecord::Lift{}; // nothing held or latched as the text began
    left.pressing = {XKeysymToKeycode(dpy, XK_a)};
    leaveRecord(*x, left);
    XkbLatchGroup(dpy, XkbUseCoreKbd, 1); // the text's, for its next key
    XkbLockGroup(dpy, XkbUseCoreKbd, 1);  // the person's, afterwards
    XSync(dpy, False);

    vldtest::HelperProcess next(server.display());
    ASSERT_TRUE(next.call("r", {{"op", "pointer"}, {"x", 0.5}, {"y", 0.5}}).value("ok").toBool());
    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    EXPECT_EQ(static_cast<int>(state.locked_group), 1);
    EXPECT_EQ(static_cast<int>(state.latched_group), 0);
    EXPECT_EQ(next.finish(), 0);
}

// A helper killed while its text held the focus on the window the keys went to, with revert-to None:
// the next helper puts the focus back as the record says the person had it, following the pointer, and
// where the window has closed since, it goes there too. Where the focus was set again since (a click,
// stamped later than the text's sets), it stays.
TEST_F(HelperRecords, TheFocusAKilledHelpersTextHeldGoesBackWhereNothingMovedItSince) {
    auto window = [&] {
        const Window made = XCreateSimpleWindow(dpy, x->root(), 0, 0, 100, 100, 0, 0, 0);
        XMapWindow(dpy, made);
        XSync(dpy, False);
        return made;
    };
    enum class Since { nothing, windowClosed, focusSetAgain };
    for (const Since since : {Since::nothing, Since::windowClosed, Since::focusSetAgain}) {
        SCOPED_TRACE(static_cast<int>(since));
        const Window typedInto = window();
        const Window clicked = window();
        const auto time = static_cast<std::uint32_t>(x->serverTime());
        XSetInputFocus(dpy, typedInto, RevertToNone, time);
        vld::HelperRecord::State left;
        left.focus = vld::HelperRecord::Focus{typedInto,   PointerRoot,    RevertToParent,
                                              PointerRoot, RevertToParent, time};
        leaveRecord(*x, left);
        if (since == Since::windowClosed) {
            XDestroyWindow(dpy, typedInto);
        } else if (since == Since::focusSetAgain) {
            XSetInputFocus(dpy, clicked, RevertToPointerRoot, CurrentTime);
        }
        XSync(dpy, False);

        vldtest::HelperProcess next(server.display());
        ASSERT_TRUE(next.call("r", {{"op", "release"}}).value("ok").toBool());
        Window focus = None;
        int revert = 0;
        XGetInputFocus(dpy, &focus, &revert);
        if (since == Since::focusSetAgain) {
            EXPECT_EQ(focus, clicked);
            EXPECT_EQ(revert, RevertToPointerRoot);
        } else {
            EXPECT_EQ(focus, static_cast<Window>(PointerRoot));
            EXPECT_EQ(revert, RevertToParent);
        }
        EXPECT_EQ(next.finish(), 0);
        XDestroyWindow(dpy, clicked);
        if (since != Since::windowClosed) {
            XDestroyWindow(dpy, typedInto);
        }
        XSync(dpy, False);
    }
}
