#pragma once

#include <QFuture>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>

#include <functional>

class QCoreApplication;

namespace vl {

class AppDiagnostics;
class MacAppControl;
class MacLANServices;
class UserDefaults;

// The launch and termination steps of the services that live outside the control-center model:
// the updater, the LAN services, the companion-tool manager and the app-control socket. It only
// orders calls into them; the model shuts itself down on its own.
class MacNotificationAppDelegate {
public:
    struct Services {
        std::function<void()> startUpdater;
        std::function<void()> startCLIInstaller;
        UserDefaults* defaults = nullptr;
        MacLANServices* lan = nullptr;
        MacAppControl* control = nullptr;
        AppDiagnostics* diagnostics = nullptr;
        // Answers the app-control requests (the LAN automation's actions).
        std::function<QFuture<QJsonObject>(const QJsonObject& request)> controlHandler;
        // Where the app-control socket is opened.
        QString controlSocketPath;

        // The process-wide services and the standard socket under ~/.vantraloom.
        static Services standard();
    };

    // The agent context document: VL_CONTEXT_STATE when it is set (even empty, taken as it
    // stands), else ~/.vantraloom/context.json.
    static QString defaultContextPath(const QProcessEnvironment& environment);

    // Updater, LAN resume when "lan.startWithApp" is on, companion-tool manager, the app-control
    // handler, then the socket; a socket that cannot be opened is recorded and the launch carries on.
    static void applicationDidFinishLaunching(const Services& services);
    // "app.stopping", the socket, the LAN services (sharing before its relay), then the log is
    // flushed so the process can exit with everything written.
    static void applicationWillTerminate(const Services& services);

    // Takes SIGTERM and SIGINT from the process's first moment, before anything can quit on
    // them: one that comes before installTermination waits and quits the application as soon as
    // its event loop runs, so every stop ends the same way. Called before anything else of the
    // process runs.
    static void catchTermination();

    // Runs applicationWillTerminate once, when the application is about to quit; SIGTERM and
    // SIGINT quit the application the same way, so a session logout does not lose the log.
    static void installTermination(QCoreApplication& app, Services services);
};

} // namespace vl
