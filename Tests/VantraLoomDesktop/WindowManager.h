#pragma once

#include <QProcess>
#include <QString>

namespace vldtest {

// openbox, a window manager with several desktops that speaks EWMH, on a display for as long as it
// lives.
class WindowManager {
public:
    explicit WindowManager(const QString& display);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // Whether it runs and has told the display its desktops, the first of them the current one.
    bool ready() const { return isReady; }

private:
    QProcess process;
    bool isReady = false;
};

} // namespace vldtest
