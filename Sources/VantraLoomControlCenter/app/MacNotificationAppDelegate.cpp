#include "app/MacNotificationAppDelegate.h"

#include "infrastructure/AppDiagnostics.h"
#include "infrastructure/MacAppControl.h"
#include "lan/MacLANAutomation.h"
#include "lan/MacLANServices.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace vl {

namespace {

// The pipe that turns a termination signal into a quit on the main thread.
int signalReadEnd = -1;
int signalWriteEnd = -1;

void forwardSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalWriteEnd, &byte, 1);
}

} // namespace

MacNotificationAppDelegate::Services MacNotificationAppDelegate::Services::standard() {
    Services services;
    services.defaults = &UserDefaults::standard();
    services.lan = &MacLANServices::shared();
    services.control = &MacAppControl::shared();
    services.diagnostics = &AppDiagnostics::shared();
    services.controlHandler = [](const QJsonObject& request) {
        return MacLANAutomation::shared().handle(request);
    };
    services.controlSocketPath =
        QDir(Paths::vantraloomDirectory()).filePath(QStringLiteral("app-control.sock"));
    return services;
}

QString MacNotificationAppDelegate::defaultContextPath(const QProcessEnvironment& environment) {
    if (environment.contains(QStringLiteral("VL_CONTEXT_STATE")))
        return environment.value(QStringLiteral("VL_CONTEXT_STATE"));
    return QDir(Paths::vantraloomDirectory()).filePath(QStringLiteral("context.json"));
}

void MacNotificationAppDelegate::applicationDidFinishLaunching(const Services& services) {
    if (services.startUpdater)
        services.startUpdater();
    if (services.lan && services.defaults &&
        services.defaults->boolValue(QStringLiteral("lan.startWithApp"), false))
        services.lan->resumeSavedServices();
    if (services.startCLIInstaller)
        services.startCLIInstaller();
    if (services.control && services.controlHandler)
        services.control->setHandler(services.controlHandler);
    if (services.control) {
        try {
            services.control->start(services.controlSocketPath);
        } catch (const Error&) {
            if (services.diagnostics)
                services.diagnostics->record(QStringLiteral("app.control_unavailable"));
        }
    }
}

void MacNotificationAppDelegate::applicationWillTerminate(const Services& services) {
    if (services.diagnostics)
        services.diagnostics->record(QStringLiteral("app.stopping"));
    if (services.control)
        services.control->stop();
    if (services.lan)
        services.lan->stopForTermination();
    if (services.diagnostics)
        services.diagnostics->finishPendingWrites();
}

void MacNotificationAppDelegate::catchTermination() {
    if (signalReadEnd >= 0)
        return;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    signalReadEnd = ends[0];
    signalWriteEnd = ends[1];
    struct sigaction action = {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void MacNotificationAppDelegate::installTermination(QCoreApplication& app, Services services) {
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                     [services] { applicationWillTerminate(services); });
    catchTermination();
    if (signalReadEnd < 0)
        return;
    // A signal caught before this point waits in the pipe: the notifier fires as soon as the event
    // loop runs.
    auto* notifier = new QSocketNotifier(signalReadEnd, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, notifier] {
        char byte;
        [[maybe_unused]] const ssize_t got = ::read(int(notifier->socket()), &byte, 1);
        app.quit();
    });
}

} // namespace vl
