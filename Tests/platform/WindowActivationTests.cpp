// Bringing a window forward on a real desktop (openbox with four desktops on the test's own X
// display): wherever the user left the window, it ends active on the desktop the user sees.
#include "Support/ChildTestProcess.h"
#include "Support/WindowManager.h"
#include "Support/X11Windows.h"
#include "platform/WindowActivation.h"

#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

namespace {

constexpr int deadline = 30000;

TEST(WindowActivationOnDisplay, TheWindowEndsActiveOnTheDesktopTheUserSees) {
    if (!vltest::isChild("window-activation-on-display"))
        GTEST_SKIP() << "runs only as the child process of WindowActivation.TheWindowEndsActive…";
    const vltest::X11Windows display;
    ASSERT_TRUE(display.isOpen());
    vltest::WindowManager manager;
    ASSERT_TRUE(manager.start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return display.currentDesktop() == 0ul; }, deadline));

    QLineEdit other;
    other.setWindowTitle("other window");
    // Where the user left the window before asking for it, and which desktop they look at then.
    struct Case {
        const char* name;
        std::function<void(QWidget& window, const vltest::X11Windows& display)> leave;
        quint32 userTime = 0;
    };
    const Case cases[] = {
        {"the user went to another desktop",
         [](QWidget&, const vltest::X11Windows& display) { display.switchToDesktop(1); }},
        {"minimised, then the user went to another desktop",
         [](QWidget& window, const vltest::X11Windows& display) {
             window.showMinimized();
             ASSERT_TRUE(QTest::qWaitFor([&] { return !window.windowHandle()->isExposed(); }, deadline));
             display.switchToDesktop(2);
         }},
        {"the user went to another desktop, then asked for it from a launcher",
         [](QWidget&, const vltest::X11Windows& display) { display.switchToDesktop(2); }, 1},
        {"sent to another desktop from a taskbar",
         [](QWidget& window, const vltest::X11Windows& display) {
             display.moveToDesktop(window.winId(), 3);
         }},
        {"closed, then the user went to another desktop",
         [](QWidget& window, const vltest::X11Windows& display) {
             window.close();
             // Until the window manager has let it go, a window shown again is still its own.
             ASSERT_TRUE(QTest::qWaitFor([&] { return !display.stackingOrder().contains(window.winId()); },
                                         deadline));
             display.switchToDesktop(1);
         }},
        {"behind another window on the same desktop",
         [&other](QWidget&, const vltest::X11Windows&) {
             other.show();
             other.activateWindow();
             ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        display.switchToDesktop(0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return display.currentDesktop() == 0ul; }, deadline));
        QLineEdit window;
        window.setWindowTitle("the window");
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return display.activeWindow() == window.winId(); }, deadline));
        unsigned long id = window.winId();
        c.leave(window, display);
        if (HasFatalFailure())
            return;
        // The window manager has done what was asked: the window is out of sight, or behind.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !display.window("the window").has_value() || display.activeWindow() != id; },
            deadline));
        const std::optional<unsigned long> seen = display.currentDesktop();

        vl::WindowActivation::bringForward(window, c.userTime);
        // A closed window is shown again in a native window of its own.
        id = window.winId();
        // Active, seen, and on a desktop the window manager names.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return display.activeWindow() == id && display.window("the window").has_value() &&
                       display.desktopOf(id).has_value();
            },
            deadline))
            << "the window never came forward: active " << display.activeWindow() << " (it is " << id
            << "), seen " << display.window("the window").has_value() << ", on desktop "
            << display.desktopOf(id).value_or(-1) << " of " << display.currentDesktop().value_or(-1);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        // Qt counts a window hidden with its desktop as minimised (it does not see that openbox
        // marks minimised windows apart), and hears that it is shown again after the display shows
        // it: minimised to Qt until then.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isMinimized(); }, deadline));
        // On the desktop the user sees: the one they were on, or the window's own that the window
        // manager switched to.
        const std::optional<unsigned long> current = display.currentDesktop();
        const std::optional<unsigned long> on = display.desktopOf(id);
        ASSERT_TRUE(current && on);
        EXPECT_TRUE(*on == *current || *on == 0xFFFFFFFFul) << "window on " << *on << ", shown " << *current;
        EXPECT_TRUE(*current == *seen || *current == *on);
    }
}

TEST(WindowActivation, AStartupIdSaysTheTimeOfTheUserActionItBeganWith) {
    const std::pair<QByteArray, quint32> cases[] = {
        {"launcher-4711-host-vantraloom-1_TIME52830", 52830},
        {"launcher_TIME4294967295", 4294967295u},
        {"launcher_TIME4294967296", 0},
        {"launcher_TIME", 0},
        {"launcher_TIMEsoon", 0},
        {"launcher-without-a-time", 0},
        {"", 0},
    };
    for (const auto& [id, time] : cases)
        EXPECT_EQ(vl::WindowActivation::startupTime(id), time) << id.constData();
}

TEST(WindowActivation, TheWindowEndsActiveOnTheDesktopTheUserSees) {
    const auto child = vltest::runChildTestOnOwnDisplay(
        "WindowActivationOnDisplay.TheWindowEndsActiveOnTheDesktopTheUserSees",
        "window-activation-on-display");
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

} // namespace
