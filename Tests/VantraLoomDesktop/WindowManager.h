#pragma once

#include <QProcess>
#include <QString>

namespace vldtest {

// A window manager with several desktops that speaks EWMH, on a display for as long as it lives:
// openbox, or metacity, GNOME's before its shell. Both give the keyboard focus to a window clicked
// into, and to another window once the one that had it closes.
class WindowManager {
public:
    enum Kind { openbox, metacity };
    explicit WindowManager(const QString& display, Kind kind = openbox);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // Whether it runs and has told the display its desktops, the first of them the current one.
    bool ready() const { return isReady; }
    // Its process, to stop and continue it as a loaded machine keeps it waiting.
    qint64 processId() const { return process.processId(); }

private:
    QProcess process;
    bool isReady = false;
};

} // namespace vldtest
