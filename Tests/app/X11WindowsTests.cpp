// The tests' own view of the X display, which the launch tests read the started program's windows
// with: a window that closes while it is being read counts as gone.
#include "Support/ChildTestProcess.h"
#include "Support/Printers.h"
#include "Support/X11Windows.h"
#include "Support/XErrorTrap.h"

#include <QTest>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <X11/Xlib.h>

namespace {

// A window of the test's own on the test display, on a connection of its own.
struct OwnWindow {
    Display* connection = XOpenDisplay(nullptr);
    Window window = 0;

    explicit OwnWindow(const char* title) {
        if (!connection) {
            return;
        }
        window = XCreateSimpleWindow(connection, DefaultRootWindow(connection), 10, 10, 60, 40, 0, 0, 0);
        XStoreName(connection, window, title);
        XMapWindow(connection, window);
        XSync(connection, False);
    }
    ~OwnWindow() {
        if (connection) {
            XCloseDisplay(connection);
        }
    }
    void destroy() {
        XDestroyWindow(connection, window);
        XSync(connection, False);
    }
};

std::vector<std::pair<Display*, int>> reported;

int recordError(Display* display, XErrorEvent* event) {
    reported.emplace_back(display, event->error_code);
    return 0;
}

} // namespace

// The child half: without a handler of the test's own, Xlib's default one ends the process on the
// first error, as it does in every test that reads windows.
TEST(X11WindowsInChild, AWindowThatIsGoneReadsAsGone) {
    if (!vltest::isChild("x11-window-gone")) {
        GTEST_SKIP() << "runs only as the child of X11Windows.AWindowThatIsGoneReadsAsGone";
    }
    const vltest::X11Windows display;
    ASSERT_TRUE(display.isOpen());
    OwnWindow own("Closing soon");
    ASSERT_TRUE(own.window);
    ASSERT_TRUE(display.waitForWindow("Closing soon", 30000));
    EXPECT_EQ(display.title(own.window), QStringLiteral("Closing soon"));

    own.destroy();
    EXPECT_EQ(display.title(own.window), std::nullopt);
    EXPECT_EQ(display.window("Closing soon"), std::nullopt);
    EXPECT_FALSE(display.hasFocus("Closing soon"));
    EXPECT_EQ(display.transientFor(own.window), 0u);
}

TEST(X11Windows, AWindowThatIsGoneReadsAsGone) {
    const auto child =
        vltest::runChildTest("X11WindowsInChild.AWindowThatIsGoneReadsAsGone", "x11-window-gone");
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

// The trap hides nothing else: errors of other connections and other kinds of error still reach the
// handler that was there before, which is back once the trap ends.
TEST(XErrorTrap, CatchesOnlyItsConnectionsGoneWindowsAndPutsTheHandlerBack) {
    OwnWindow own("Gone before the trap");
    ASSERT_TRUE(own.window);
    own.destroy();
    Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    const XErrorHandler previous = XSetErrorHandler(recordError);
    reported.clear();
    {
        vltest::XErrorTrap trap(own.connection);
        XMapWindow(own.connection, own.window);
        EXPECT_TRUE(trap.windowGone());
        XMapWindow(other, own.window);
        XSync(other, False);
        XFree(XGetAtomName(own.connection, 0x7fffffff)); // no such atom
        XSync(own.connection, False);
    }
    EXPECT_EQ(reported,
              (std::vector<std::pair<Display*, int>>{{other, BadWindow}, {own.connection, BadAtom}}));
    XMapWindow(own.connection, own.window);
    XSync(own.connection, False);
    EXPECT_EQ(reported.size(), 3u);
    EXPECT_EQ(XSetErrorHandler(previous), recordError);
    XCloseDisplay(other);
}
