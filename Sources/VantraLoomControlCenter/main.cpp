// The application's entry point: starts the infrastructure (diagnostic log, connection diagnostics,
// update checks), creates the one control-center model and shows the main window over it, with a
// tray icon where the desktop has a tray.
#include "BuildConfig.h"
#include "Shared/client/ConnectionDiagnostics.h"
#include "app/ControlCenterModel.h"
#include "app/MacNotificationAppDelegate.h"
#include "app/MenuBarExtra.h"
#include "app/VantraLoomControlCenterApp.h"
#include "cli/MacCLIInstaller.h"
#include "infrastructure/AppDiagnostics.h"
#include "infrastructure/MacAppUpdater.h"
#include "navigator/ControlCenterView.h"
#include "platform/ApplicationFont.h"
#include "platform/ApplicationInstance.h"
#include "platform/DesktopIdentity.h"
#include "platform/MainQueue.h"
#include "platform/QtTranslations.h"
#include "platform/WebView.h"
#include "platform/WheelGuard.h"
#include "platform/WindowActivation.h"
#include "review/FilesWindowEntry.h"
#include "settings/ConnectionSettingsView.h"
#include "terminal/TerminalSessionController.h"

#include <QApplication>
#include <QDBusConnection>
#include <QMainWindow>
#include <QMenuBar>
#include <QProcessEnvironment>

namespace {

// A stop asked for while the application starts (a logout right after an autostart) must end it as
// cleanly as one asked for later. The libraries' own start-up (Qt's, the web engine's) runs before
// main() and takes a good part of the start, so the signals are taken before any of it: the
// executable's pre-initialisers run first, once the libraries are loaded.
void catchTerminationFromTheStart(int, char**, char**) {
    vl::MacNotificationAppDelegate::catchTermination();
}

[[gnu::section(".preinit_array"),
  gnu::used]] void (*catchTerminationAtStart)(int, char**, char**) = catchTerminationFromTheStart;

} // namespace

int main(int argc, char** argv) {
    // Read before the application object: Qt's X connection takes it out of the environment.
    const QByteArray startupId = qgetenv("DESKTOP_STARTUP_ID");
    const bool webSandboxOff = vl::WebView::prepareProcess();
    QApplication app(argc, argv);
    const vl::MainQueue::ReleaseAtExit releaseAtExit;
    // A second launch brings the running copy forward and ends before it touches anything.
    vl::ApplicationInstance instance(vl::DesktopIdentity::name, QDBusConnection::sessionBus());
    switch (instance.claimOrHandOver(startupId)) {
    case vl::ApplicationInstance::Outcome::handedOver:
        return 0;
    case vl::ApplicationInstance::Outcome::noAnswer:
        qCritical("VantraLoom is already running but does not answer. Quit it, or end its process, "
                  "and start VantraLoom again.");
        return 1;
    case vl::ApplicationInstance::Outcome::primary:
    case vl::ApplicationInstance::Outcome::noBus:
        break;
    }
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &instance, &vl::ApplicationInstance::release);
    if (webSandboxOff) {
        qWarning("VantraLoom runs as root: its web views (the agent chat) run without Chromium's sandbox. "
                 "Run it as a regular user to keep the sandbox.");
    }
    QApplication::setApplicationName(QStringLiteral("VantraLoom"));
    QApplication::setApplicationVersion(QStringLiteral(VL_VERSION));
    vl::ApplicationFont::apply();
    vl::QtTranslations::install();
    vl::WheelGuard::install(app);
    // Before anything reads it: the companion-tool manager checks this identity when it starts.
    vl::DesktopIdentity::apply();

    // Every relay client reports its connection events to the diagnostic log, whose allow-list
    // decides what is kept.
    vl::ConnectionDiagnostics::setHandler(
        [](const QString& event, const vl::ConnectionDiagnostics::Fields& fields) {
            vl::AppDiagnostics::shared().record(event, fields);
        });
    vl::AppDiagnostics::shared().record(QStringLiteral("app.started"),
                                        {{QStringLiteral("version"), QStringLiteral(VL_VERSION)},
                                         {QStringLiteral("build"), QStringLiteral(VL_BUILD_NUMBER)}});
    vl::MacNotificationAppDelegate::Services services = vl::MacNotificationAppDelegate::Services::standard();
    services.startUpdater = [] { vl::MacAppUpdater::shared().start(); };
    services.startCLIInstaller = [] { vl::MacCLIInstaller::shared().start(); };
    vl::MacNotificationAppDelegate::installTermination(app, services);

    // Terminal sessions open changes and file links in the shared files window.
    static vl::FilesWindowEntry filesWindow;
    vl::TerminalSessionController::setFilesWindow(&filesWindow);

    vl::ControlCenterModel::Options options;
    options.contextPath =
        vl::MacNotificationAppDelegate::defaultContextPath(QProcessEnvironment::systemEnvironment());
    options.startServices = true;
    vl::ControlCenterModel model(std::move(options));

    vl::ConnectionsPage::Options settingsOptions;
    settingsOptions.applySessionWindowMode = [&model] { model.applySessionWindowMode(); };
    QWidget* settings = vl::ConnectionSettingsView::makeWindow(model, std::move(settingsOptions));
    QMainWindow window;
    window.setObjectName(QStringLiteral("sessions"));
    window.setWindowTitle(QStringLiteral("VantraLoom"));
    auto* view = new vl::ControlCenterView(&model);
    const auto present = [](QWidget* target) { vl::WindowActivation::bringForward(*target); };
    view->openWindow = [settings, &window, present](const QString& identifier) {
        present(identifier == QLatin1String("sessions") ? static_cast<QWidget*>(&window) : settings);
    };
    window.setCentralWidget(view);

    // Every window of the application carries the one table of commands; a key acts on the window
    // it was pressed in.
    vl::ApplicationCommands commands(
        vl::VantraLoomControlCenterApp::handlers(model, [settings, present] { present(settings); }));
    commands.attachToEveryWindow();
    vl::VantraLoomControlCenterApp::installMenuCommands(window.menuBar(), &window, commands,
                                                        &vl::MacAppUpdater::shared());
    window.show();

    // The menu-bar extra, where the desktop has a tray; with one the application outlives its
    // main window.
    vl::MenuBarExtra extra(model, window,
                           {[&model, &window] { vl::ControlCenterView::openNewSession(model, &window); },
                            [settings, present] { present(settings); }, [] { QCoreApplication::quit(); }});
    extra.start();
    instance.onActivate = [&extra](quint32 userTime) { extra.showMainWindow(userTime); };

    vl::MacNotificationAppDelegate::applicationDidFinishLaunching(services);

    const int status = app.exec();
    delete settings;
    return status;
}
