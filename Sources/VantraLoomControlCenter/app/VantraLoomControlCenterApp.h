#pragma once

#include "app/ApplicationCommands.h"

#include <QList>
#include <QString>

#include <functional>

class QMenuBar;
class QWidget;

namespace vl {

struct AgentRecord;
class ControlCenterModel;
class MacAppUpdater;

// The application's menu commands on the main window's menu bar: the application menu (About,
// check for updates, settings, quit), New, and the View group of desktop and session commands.
class VantraLoomControlCenterApp {
public:
    // What the commands of the table do in this application: new conversation, settings, quit
    // and the remote desktop over the model. `openSettings` opens the settings window
    // ("connection-settings").
    static ApplicationCommands::Handlers handlers(ControlCenterModel& model,
                                                  std::function<void()> openSettings);

    // The menus of the main window, made of that window's own actions of the table.
    static void installMenuCommands(QMenuBar* menuBar, QWidget* window, ApplicationCommands& commands,
                                    MacAppUpdater* updater);

    // The tray icon's symbol: "exclamationmark.circle.fill" while an agent needs attention, else
    // "point.3.connected.trianglepath.dotted".
    static QString menuBarSymbol(const QList<AgentRecord>& agents);
};

} // namespace vl
