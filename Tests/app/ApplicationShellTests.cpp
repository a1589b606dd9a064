// The application shell: the context path rule, the launch and quit steps over real services (the
// app-control socket, the diagnostic log), and the menu commands.
#include "ModelFixture.h"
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
#include <QTest>

#include <gtest/gtest.h>

using vl::AppDiagnostics;
using vl::ControlCenterModel;
using vl::MacNotificationAppDelegate;
using vl::VantraLoomControlCenterApp;

namespace {

// A window that handles one session command, as terminal windows and the navigator do.
class SessionWindow : public QWidget {
    Q_OBJECT
public:
    int next = 0;
    Q_INVOKABLE void selectNextSession() { ++next; }
};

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
    auto* view = new vl::ControlCenterView(&model);
    window.setCentralWidget(view);
    int settingsOpened = 0;
    VantraLoomControlCenterApp::installMenuCommands(window.menuBar(),
                                                    {&model, view, nullptr, [&] { ++settingsOpened; }});

    const struct {
        const char* title;
        QKeySequence keys;
    } commands[] = {
        {"新建对话…", QKeySequence("Ctrl+N")},
        {"设置…", QKeySequence("Ctrl+,")},
        {"打开当前 Host 的远程桌面", QKeySequence("Ctrl+Shift+R")},
        {"在终端中打开此会话", QKeySequence("Ctrl+Shift+T")},
        {"在对话中打开此会话", QKeySequence("Ctrl+Shift+D")},
        {"查看此会话的改动", QKeySequence("Ctrl+Shift+G")},
        {"下一个会话", QKeySequence("Ctrl+Alt+Down")},
        {"上一个会话", QKeySequence("Ctrl+Alt+Up")},
    };
    for (const auto& command : commands) {
        QAction* action = findAction(window.menuBar(), QString::fromUtf8(command.title));
        ASSERT_NE(action, nullptr) << command.title;
        EXPECT_EQ(action->shortcut(), command.keys) << command.title;
        EXPECT_TRUE(action->isEnabled()) << command.title;
    }

    findAction(window.menuBar(), "设置…")->trigger();
    EXPECT_EQ(settingsOpened, 1);
    // Without a profile or local settings the desktop command says why in its own alert.
    findAction(window.menuBar(), "打开当前 Host 的远程桌面")->trigger();
    EXPECT_EQ(alerts, QStringList{ControlCenterModel::desktopProfileErrorText});

    // With no session window in front a session command changes nothing.
    EXPECT_FALSE(VantraLoomControlCenterApp::sendAction("selectNextSession"));
    SessionWindow sessions;
    sessions.show();
    QApplication::setActiveWindow(&sessions);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sessions));
    findAction(window.menuBar(), "下一个会话")->trigger();
    EXPECT_EQ(sessions.next, 1);
    // A command the window lacks is not handled.
    EXPECT_FALSE(VantraLoomControlCenterApp::sendAction("selectPreviousSession"));
}

#include "ApplicationShellTests.moc"
