#include "app/VantraLoomControlCenterApp.h"

#include "BuildConfig.h"
#include "app/AgentRecord.h"
#include "app/ControlCenterModel.h"
#include "infrastructure/CheckAppUpdateButton.h"
#include "navigator/ControlCenterView.h"

#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QWidget>

namespace vl {

QString VantraLoomControlCenterApp::menuBarSymbol(const QList<AgentRecord>& agents) {
    for (const AgentRecord& agent : agents)
        if (AgentRecord::needsAttention(agent.status))
            return QStringLiteral("exclamationmark.circle.fill");
    return QStringLiteral("point.3.connected.trianglepath.dotted");
}

ApplicationCommands::Handlers VantraLoomControlCenterApp::handlers(ControlCenterModel& model,
                                                                   std::function<void()> openSettings) {
    ApplicationCommands::Handlers handlers;
    handlers.newSession = [&model](QWidget* window) { ControlCenterView::openNewSession(model, window); };
    handlers.openSettings = std::move(openSettings);
    handlers.openDesktop = [&model] { model.openDesktop(); };
    handlers.quit = [] { QCoreApplication::quit(); };
    return handlers;
}

void VantraLoomControlCenterApp::installMenuCommands(QMenuBar* menuBar, QWidget* window,
                                                     ApplicationCommands& commands, MacAppUpdater* updater) {
    using Command = ApplicationCommands::Command;
    QMenu* appMenu = menuBar->addMenu(QStringLiteral("VantraLoom"));
    appMenu->addAction(QStringLiteral("关于 VantraLoom"), menuBar, [menuBar] {
        QMessageBox::about(menuBar->window(), QStringLiteral("关于 VantraLoom"),
                           QStringLiteral("VantraLoom %1 (%2)")
                               .arg(QStringLiteral(VL_VERSION), QStringLiteral(VL_BUILD_NUMBER)));
    });
    if (updater)
        appMenu->addAction(new CheckAppUpdateButton(*updater, appMenu));
    appMenu->addSeparator();
    commands.addToMenu(appMenu, window, {Command::settings});
    appMenu->addSeparator();
    commands.addToMenu(appMenu, window, {Command::quit});

    commands.addToMenu(menuBar->addMenu(QStringLiteral("文件")), window, {Command::newSession});

    QMenu* viewMenu = menuBar->addMenu(QStringLiteral("显示"));
    commands.addToMenu(viewMenu, window,
                       {Command::desktop, Command::showTerminal, Command::showChat, Command::showChanges});
    viewMenu->addSeparator();
    commands.addToMenu(viewMenu, window, {Command::nextSession, Command::previousSession});
}

} // namespace vl
