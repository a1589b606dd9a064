#pragma once

#include <QByteArray>

class QWidget;

namespace vl {

// Bringing a window of the application forward: the one way every path that means to show an
// existing window to the user (a second launch, the tray, the settings key, a notification, the
// files window, the navigator) does it.
class WindowActivation {
public:
    // Shows `window` (a top-level widget) un-minimised, raised and active on the desktop the user
    // sees. A window the user left on another desktop (workspace) comes to this one: the window
    // manager keeps such a window unmapped, and an activation request for it would at most mark it
    // as wanting attention there. `userTime`, when known (not 0), is the X server time of the user
    // action that asked for the window, such as a launcher's click: window managers that prevent
    // focus stealing compare it with the user's last input elsewhere.
    static void bringForward(QWidget& window, quint32 userTime = 0);

    // The time of the user action a start-up id (DESKTOP_STARTUP_ID) says it began with, from its
    // "_TIME<n>" ending; 0 when it names none.
    static quint32 startupTime(const QByteArray& startupId);

    // Ends the start-up notification `startupId` (DESKTOP_STARTUP_ID) of a launch that handed over
    // to this copy, so the launcher stops showing that something is starting. Nothing without one
    // or off X.
    static void completeStartup(const QByteArray& startupId);

    WindowActivation() = delete;
};

} // namespace vl
