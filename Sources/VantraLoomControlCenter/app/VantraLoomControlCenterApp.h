#pragma once

#include <QList>
#include <QString>

#include <functional>

class QMainWindow;
class QMenuBar;

namespace vl {

struct AgentRecord;
class ControlCenterModel;
class ControlCenterView;
class MacAppUpdater;

// The application's menu commands on the main window's menu bar: the application menu (About,
// check for updates, settings, quit), New, and the View group of desktop and session commands.
class VantraLoomControlCenterApp {
public:
    struct Commands {
        ControlCenterModel* model = nullptr;
        // The main window's view: New goes through its new-session window.
        ControlCenterView* view = nullptr;
        MacAppUpdater* updater = nullptr;
        // Opens the settings window ("connection-settings").
        std::function<void()> openSettings;
    };

    static void installMenuCommands(QMenuBar* menuBar, const Commands& commands);

    // The tray icon's symbol: "exclamationmark.circle.fill" while an agent needs attention, else
    // "point.3.connected.trianglepath.dotted".
    static QString menuBarSymbol(const QList<AgentRecord>& agents);

    // Sends an action without arguments along the focus chain: the focused widget, its parents,
    // then the active window; the first that has an invokable method of that name handles it.
    // Returns false, and does nothing, when none does (no session window in front).
    static bool sendAction(const char* action);
};

} // namespace vl
