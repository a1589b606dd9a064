// The application's entry point: starts the infrastructure (diagnostic log, connection diagnostics,
// update checks), creates the one control-center model and shows the main window over it, with a
// tray icon where the desktop has a tray.
#include "BuildConfig.h"
#include "Shared/client/ConnectionDiagnostics.h"
#include "app/ControlCenterModel.h"
#include "cli/MacCLIInstaller.h"
#include "infrastructure/AppDiagnostics.h"
#include "infrastructure/CheckAppUpdateButton.h"
#include "infrastructure/MacAppControl.h"
#include "infrastructure/MacAppUpdater.h"
#include "lan/MacLANAutomation.h"
#include "lan/MacLANServices.h"
#include "navigator/ControlCenterView.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "review/FilesWindowEntry.h"
#include "settings/ConnectionSettingsView.h"

#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProcessEnvironment>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VantraLoom"));
    QApplication::setApplicationVersion(QStringLiteral(VL_VERSION));

    // Every relay client reports its connection events to the diagnostic log, whose allow-list
    // decides what is kept.
    vl::ConnectionDiagnostics::setHandler(
        [](const QString& event, const vl::ConnectionDiagnostics::Fields& fields) {
            vl::AppDiagnostics::shared().record(event, fields);
        });
    vl::AppDiagnostics::shared().record(QStringLiteral("app.started"),
                                        {{QStringLiteral("version"), QStringLiteral(VL_VERSION)},
                                         {QStringLiteral("build"), QStringLiteral(VL_BUILD_NUMBER)}});
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {
        vl::AppDiagnostics::shared().record(QStringLiteral("app.stopping"));
        vl::AppDiagnostics::shared().finishPendingWrites();
    });

    vl::MacAppUpdater::shared().start();

    // Terminal sessions open changes and file links in the shared files window.
    static vl::FilesWindowEntry filesWindow;
    vl::TerminalSessionController::setFilesWindow(&filesWindow);

    // The agent context document: VL_CONTEXT_STATE when set, else ~/.vantraloom/context.json.
    const QString contextState =
        QProcessEnvironment::systemEnvironment().value(QStringLiteral("VL_CONTEXT_STATE"));
    vl::ControlCenterModel::Options options;
    options.contextPath =
        contextState.isEmpty()
            ? QDir(vl::Paths::vantraloomDirectory()).filePath(QStringLiteral("context.json"))
            : contextState;
    options.startServices = true;
    vl::ControlCenterModel model(std::move(options));

    QWidget* settings = vl::ConnectionSettingsView::makeWindow(model);
    QMainWindow window;
    window.setObjectName(QStringLiteral("sessions"));
    window.setWindowTitle(QStringLiteral("VantraLoom"));
    auto* view = new vl::ControlCenterView(&model);
    view->openWindow = [settings](const QString&) {
        settings->show();
        settings->raise();
        settings->activateWindow();
    };
    window.setCentralWidget(view);
    QMenu* appMenu = window.menuBar()->addMenu(QStringLiteral("VantraLoom"));
    appMenu->addAction(new vl::CheckAppUpdateButton(vl::MacAppUpdater::shared(), appMenu));
    appMenu->addAction(QStringLiteral("设置…"), QKeySequence::Preferences, [settings] {
        settings->show();
        settings->raise();
        settings->activateWindow();
    });
    appMenu->addSeparator();
    appMenu->addAction(QStringLiteral("退出 VantraLoom"), QKeySequence::Quit, &app, &QCoreApplication::quit);
    window.show();

    // The menu-bar extra: a tray icon whose tooltip is the menu title, where the desktop has a tray.
    QSystemTrayIcon tray(QApplication::windowIcon());
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray.setToolTip(model.menuTitle());
        QObject::connect(&model, &vl::ControlCenterModel::agentsChanged, &tray,
                         [&tray, &model] { tray.setToolTip(model.menuTitle()); });
        QObject::connect(&tray, &QSystemTrayIcon::activated, &window, [&window] {
            window.show();
            window.raise();
            window.activateWindow();
        });
        tray.show();
    }

    // Launch finished: the companion-tool manager, then the app-control socket. A socket that
    // cannot be opened is recorded and the application carries on without it.
    vl::MacCLIInstaller::shared().start();
    vl::MacAppControl::shared().setHandler(
        [](const QJsonObject& request) { return vl::MacLANAutomation::shared().handle(request); });
    // The LAN services the user left on come back when asked to, and end with the application.
    if (vl::UserDefaults::standard().boolValue(QStringLiteral("lan.startWithApp"))) {
        vl::MacLANServices::shared().resumeSavedServices();
    }
    QObject::connect(&app, &QCoreApplication::aboutToQuit,
                     [] { vl::MacLANServices::shared().stopForTermination(); });
    try {
        vl::MacAppControl::shared().start(
            QDir(vl::Paths::vantraloomDirectory()).filePath(QStringLiteral("app-control.sock")));
    } catch (const vl::Error&) {
        vl::AppDiagnostics::shared().record(QStringLiteral("app.control_unavailable"));
    }
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { vl::MacAppControl::shared().stop(); });

    const int status = app.exec();
    delete settings;
    return status;
}
