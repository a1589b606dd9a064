#pragma once

#include <QProcess>
#include <QTemporaryDir>

namespace vltest {

// openbox on the test's display (DISPLAY), for tests of how the application's windows stack and
// take the keyboard on a desktop: it places, raises and activates windows and keeps transient
// windows above their parents, as a desktop's window manager does. It keeps four desktops
// (workspaces) and, as such window managers do, unmaps the windows of the desktops not shown. A click focuses
// and raises a window and Alt+F4 closes the active one; it binds no other key (its default Ctrl+Alt+arrows,
// say, would take the navigator's keys), so every other key pressed reaches the windows. Ended with the
// object.
class WindowManager {
public:
    WindowManager() = default;
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // Starts it and waits until it manages the display and handles requests; false when it does
    // not within `timeoutMs`.
    bool start(int timeoutMs = 30000);

private:
    QTemporaryDir m_configuration;
    QProcess m_process;
};

} // namespace vltest
