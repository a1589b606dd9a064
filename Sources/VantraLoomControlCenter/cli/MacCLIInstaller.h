#pragma once

#include "cli/CLIAppExtension.h"
#include "cli/CLIDiscovery.h"
#include "cli/CLIInstallation.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace vl {

// The application's one manager of the companion tool: finds it and Node.js, links or unlinks the
// shipped tool as the user's `vl`, installs the stand-alone tool, and reads, installs and restarts
// the local Host agent. Lives on the main thread; every blocking step runs on the thread pool on
// copies and posts its result back, in order. `busy` keeps operations from overlapping.
class MacCLIInstaller : public QObject {
    Q_OBJECT
public:
    // What start() checks: the application runs from its bundle (its resources folder, beside the
    // executable in a build tree or under share/ once installed) under its own identity.
    struct Launch {
        bool inBundle = false;
        QString identifier;
    };

    MacCLIInstaller(QString home, std::optional<QMap<QString, QString>> sourceEnvironment, QString bundle,
                    Launch launch, QObject* parent = nullptr);

    // The running program's: an installed tree, and the desktop identity it was given.
    static Launch currentLaunch();
    static MacCLIInstaller& shared();

    const std::optional<CLIDiscovery::Program>& available() const { return m_available; }
    const std::optional<CLIDiscovery::Runtime>& runtime() const { return m_runtime; }
    bool busy() const { return m_busy; }
    const QString& status() const { return m_status; }
    bool failed() const { return m_failed; }
    const QString& hostStatus() const { return m_hostStatus; }
    bool commandExported() const { return m_commandExported; }
    bool checked() const { return m_checked; }
    bool canRunHost() const;

    CLIInstallation& installation() { return m_installation; }
    CLIAppExtension& appExtension() { return m_appExtension; }
    const CLIAppExtension& appExtension() const { return m_appExtension; }

    // The program that reads the Host agent's state; tests point it at a fake.
    QString systemctlPath = QStringLiteral("/usr/bin/systemctl");
    // Prepares the browser bridge after a check that found Node.js and after an installation.
    // Runs on a worker; its outcome is ignored.
    std::function<void()> prepareBridge;

    void start();
    void check();
    void exportCommand();
    void removeCommand();
    void install(bool force);
    void installHost(bool restart);
    void refreshHostStatus();

    // The Host unit's state as systemctl prints it: running only for a whole "ActiveState=active" line.
    static bool hostRunning(const QString& output);
    static inline const QString hostUnit = QStringLiteral("com.vantraloom.host.service");

signals:
    // After any published field changed.
    void changed();
    // After refreshHostStatus() has applied its result.
    void hostStatusRefreshed();

private:
    void setStatus(const QString& status, std::optional<bool> failed = std::nullopt);
    void finish();

    std::optional<CLIDiscovery::Program> m_available;
    std::optional<CLIDiscovery::Runtime> m_runtime;
    bool m_busy = false;
    QString m_status = QStringLiteral("尚未检测");
    bool m_failed = false;
    QString m_hostStatus = QStringLiteral("尚未检测");
    bool m_commandExported = false;
    CLIInstallation m_installation;
    CLIAppExtension m_appExtension;
    Launch m_launch;
    bool m_started = false;
    bool m_checked = false;
};

} // namespace vl
