#include "HelperRecord.h"
#include "XConnection.h"
#include "XvfbServer.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

// A record as long as a display with many spare keys makes it, left by a helper that ended: the
// next helper reads it whole, however long it is, and finds every key it lent.
TEST(HelperRecords, ALongRecordOfAnEndedHelperIsReadWhole) {
    vldtest::XvfbServer server(200, 200);
    ASSERT_TRUE(server.started());
    const std::unique_ptr<vld::XConnection> x =
        vld::XConnection::open(server.display().toLatin1().constData());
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
    // Its window is gone: the id of one no client has.
    const std::vector<long> items = vld::HelperRecord::encode(0x7fff00, 42, left);
    ASSERT_GT(items.size(), 4096u);
    Display* dpy = x->display();
    XChangeProperty(dpy, x->root(), XInternAtom(dpy, "_VANTRALOOM_HELPER_7fff00", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(items.data()),
                    static_cast<int>(items.size()));
    XSync(dpy, False);

    vld::HelperRecord record(*x);
    const std::vector<vld::HelperRecord::Entry> others = record.others();
    ASSERT_EQ(others.size(), 1u);
    EXPECT_FALSE(others[0].running);
    EXPECT_TRUE(others[0].state == left);
}
