// The application's entry point: starts the infrastructure (diagnostic log, connection diagnostics,
// update checks), creates the one control-center model and shows the main window over it, with a
// tray icon where the desktop has a tray. The settings window holds the pages built so far.
#include "BuildConfig.h"
#include "Shared/client/ConnectionDiagnostics.h"
#include "app/ControlCenterModel.h"
#include "cli/MacCLIInstaller.h"
#include "infrastructure/AppDiagnostics.h"
#include "infrastructure/AppUpdateSettingsView.h"
#include "infrastructure/CheckAppUpdateButton.h"
#include "infrastructure/DiagnosticsSettingsView.h"
#include "infrastructure/MacAppControl.h"
#include "infrastructure/MacAppUpdater.h"
#include "infrastructure/SettingsPageHost.h"
#include "navigator/ControlCenterView.h"
#include "platform/Paths.h"
#include "review/FilesWindowEntry.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QHBoxLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace {

// The categories of the settings window that exist so far, as (tag, title) in segment order.
struct Category {
    int tag;
    const char* title;
};
constexpr Category categories[] = {{2, "软件更新"}, {6, "诊断"}};

QWidget* makeSettingsWindow() {
    auto* window = new QWidget;
    window->setWindowTitle(QStringLiteral("设置"));
    window->setObjectName(QStringLiteral("connection-settings"));
    auto* layout = new QVBoxLayout(window);

    auto* picker = new QHBoxLayout;
    picker->addStretch();
    auto* group = new QButtonGroup(window);
    group->setExclusive(true);
    for (const Category& category : categories) {
        auto* button = new QPushButton(QString::fromUtf8(category.title));
        button->setCheckable(true);
        group->addButton(button, category.tag);
        picker->addWidget(button);
    }
    picker->addStretch();
    layout->addLayout(picker);

    auto* host = new vl::SettingsPageHost(
        [](int tag) -> vl::SettingsPageContent {
            if (tag == 6) {
                return {QStringLiteral("diagnostics"),
                        [] { return new vl::DiagnosticsSettingsView(vl::AppDiagnostics::shared()); }};
            }
            return {QStringLiteral("updates"),
                    [] { return new vl::AppUpdateSettingsView(vl::MacAppUpdater::shared()); }};
        },
        categories[0].tag, window);
    layout->addWidget(host, 1);
    group->button(categories[0].tag)->setChecked(true);
    QObject::connect(group, &QButtonGroup::idClicked, host, &vl::SettingsPageHost::setSelection);

    window->resize(680, 520);
    return window;
}

} // namespace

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

    QWidget* settings = makeSettingsWindow();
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
