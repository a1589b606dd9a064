// The application shell: the context path rule, the launch and quit steps over real services (the
// app-control socket, the diagnostic log), and the main window's menus.
#include "ModelFixture.h"
#include "Support/Snapshot.h"
#include "app/MacNotificationAppDelegate.h"
#include "app/VantraLoomControlCenterApp.h"
#include "infrastructure/AppDiagnostics.h"
#include "infrastructure/MacAppControl.h"
#include "navigator/ControlCenterView.h"
#include "platform/Paths.h"
#include "platform/Symbols.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using vl::AppDiagnostics;
using vl::ControlCenterModel;
using vl::MacNotificationAppDelegate;
using vl::VantraLoomControlCenterApp;

namespace {

QAction* findAction(QMenuBar* bar, const QString& title) {
    for (QAction* menu : bar->actions())
        for (QAction* action : menu->menu()->actions())
            if (action->text() == title)
                return action;
    return nullptr;
}

} // namespace

TEST(ApplicationShell, DefaultContextPath) {
    QProcessEnvironment environment;
    EXPECT_EQ(MacNotificationAppDelegate::defaultContextPath(environment),
              QDir(vl::Paths::vantraloomDirectory()).filePath("context.json"));
    environment.insert("VL_CONTEXT_STATE", "~/relative.json");
    EXPECT_EQ(MacNotificationAppDelegate::defaultContextPath(environment), "~/relative.json");
    environment.insert("VL_CONTEXT_STATE", "");
    EXPECT_EQ(MacNotificationAppDelegate::defaultContextPath(environment), "");
}

TEST(ApplicationShell, MenuBarSymbolFollowsAttention) {
    const auto agent = [](const QString& status) {
        vl::AgentRecord record;
        record.status = status;
        return record;
    };
    EXPECT_EQ(VantraLoomControlCenterApp::menuBarSymbol({agent("Waiting"), agent("done")}),
              "exclamationmark.circle.fill");
    EXPECT_EQ(VantraLoomControlCenterApp::menuBarSymbol({agent("working")}),
              "point.3.connected.trianglepath.dotted");
    EXPECT_EQ(VantraLoomControlCenterApp::menuBarSymbol({}), "point.3.connected.trianglepath.dotted");
    for (const char* name : {"exclamationmark.circle.fill", "point.3.connected.trianglepath.dotted"})
        EXPECT_FALSE(vl::Symbols::icon(name).isNull()) << name;
}

TEST(ApplicationShell, LaunchOpensTheSocketInOrderAndQuitWritesStoppingAndRemovesIt) {
    QTemporaryDir folder;
    AppDiagnostics log(
        folder.filePath("logs"), AppDiagnostics::defaultMaxBytes, AppDiagnostics::defaultSegments,
        [] { return QDateTime::currentDateTimeUtc(); }, false);
    vl::MacAppControl control;
    QStringList steps;
    MacNotificationAppDelegate::Services services;
    services.startUpdater = [&] { steps << "updater"; };
    services.startCLIInstaller = [&] { steps << "cli"; };
    services.control = &control;
    services.diagnostics = &log;
    services.controlSocketPath = folder.filePath("app-control.sock");
    services.controlHandler = [](const QJsonObject&) { return QtFuture::makeReadyFuture(QJsonObject()); };
    MacNotificationAppDelegate::applicationDidFinishLaunching(services);
    EXPECT_EQ(steps, (QStringList{"updater", "cli"}));
    EXPECT_TRUE(bool(control.handler()));
    EXPECT_TRUE(control.isServing());
    EXPECT_TRUE(QFileInfo(services.controlSocketPath).exists());

    // A second instance finds the socket served and runs without it.
    vl::MacAppControl second;
    MacNotificationAppDelegate::Services other = services;
    other.control = &second;
    MacNotificationAppDelegate::applicationDidFinishLaunching(other);
    EXPECT_FALSE(second.isServing());

    MacNotificationAppDelegate::applicationWillTerminate(services);
    EXPECT_FALSE(QFileInfo(services.controlSocketPath).exists());
    const QString written = QString::fromUtf8(log.contents().result());
    const qsizetype unavailable = written.indexOf("app.control_unavailable");
    const qsizetype stopping = written.indexOf("app.stopping");
    EXPECT_GE(unavailable, 0) << written.toStdString();
    EXPECT_GT(stopping, unavailable);
}

TEST(ApplicationShell, MenuCommandsCarryTheirShortcutsAndReachTheirTargets) {
    ModelFixture fixture;
    ControlCenterModel::Options options = fixture.options();
    options.startServices = false;
    options.profiles = QList<vl::ConnectionSettings>();
    QStringList alerts;
    options.presentAlert = [&alerts](const QString& text, const QString&) { alerts << text; };
    ControlCenterModel model(std::move(options));
    QMainWindow window;
    window.setCentralWidget(new vl::ControlCenterView(&model));
    int settingsOpened = 0;
    vl::ApplicationCommands commands(VantraLoomControlCenterApp::handlers(model, [&] { ++settingsOpened; }));
    VantraLoomControlCenterApp::installMenuCommands(window.menuBar(), &window, commands, nullptr);

    // Menus name the first key of each command; the second keys (Ctrl+Shift+N, Ctrl+Shift+Q,
    // Ctrl+Shift+,) are for terminal views, where the plain ones are the program's.
    const struct {
        const char* menu;
        const char* title;
        QList<QKeySequence> keys;
    } commandsShown[] = {
        {"VantraLoom", "设置…", {QKeySequence("Ctrl+,"), QKeySequence("Ctrl+Shift+,")}},
        {"VantraLoom", "退出 VantraLoom", {QKeySequence("Ctrl+Q"), QKeySequence("Ctrl+Shift+Q")}},
        {"文件", "新建对话…", {QKeySequence("Ctrl+N"), QKeySequence("Ctrl+Shift+N")}},
        {"显示", "打开当前 Host 的远程桌面", {QKeySequence("Ctrl+Shift+R")}},
        {"显示", "在终端中打开此会话", {QKeySequence("Ctrl+Shift+T")}},
        {"显示", "在对话中打开此会话", {QKeySequence("Ctrl+Shift+D")}},
        {"显示", "查看此会话的改动", {QKeySequence("Ctrl+Shift+G")}},
        {"显示", "下一个会话", {QKeySequence("Ctrl+Alt+Down")}},
        {"显示", "上一个会话", {QKeySequence("Ctrl+Alt+Up")}},
    };
    for (const auto& command : commandsShown) {
        QAction* action = findAction(window.menuBar(), QString::fromUtf8(command.title));
        ASSERT_NE(action, nullptr) << command.title;
        EXPECT_EQ(action->shortcuts(), command.keys) << command.title;
        EXPECT_EQ(action->shortcutContext(), Qt::WindowShortcut) << command.title;
        EXPECT_TRUE(action->isEnabled()) << command.title;
        EXPECT_TRUE(window.actions().contains(action)) << command.title;
    }

    for (QAction* menu : window.menuBar()->actions()) {
        vltest::saveSnapshot(*menu->menu(), "main-window-menu-" + menu->text());
    }

    findAction(window.menuBar(), "设置…")->trigger();
    EXPECT_EQ(settingsOpened, 1);
    // Without a profile or local settings the desktop command says why in its own alert.
    findAction(window.menuBar(), "打开当前 Host 的远程桌面")->trigger();
    EXPECT_EQ(alerts, QStringList{ControlCenterModel::desktopProfileErrorText});
}
