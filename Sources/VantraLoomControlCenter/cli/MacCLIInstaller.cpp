#include "cli/MacCLIInstaller.h"

#include "cli/CLICommand.h"
#include "cli/CLIInstallationError.h"
#include "cli/MacBrowserConnection.h"
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QtConcurrent>

namespace vl {

namespace {

// Runs `work` on the thread pool and `then` with its result on `owner`'s thread; nothing runs
// there once the owner is gone.
template <typename Work, typename Then> void inBackground(QObject* owner, Work work, Then then) {
    QPointer<QObject> guard(owner);
    (void)QtConcurrent::run([guard, work = std::move(work), then = std::move(then)]() mutable {
        auto result = work();
        QMetaObject::invokeMethod(
            guard.data(),
            [result = std::move(result), then = std::move(then)]() mutable { then(std::move(result)); },
            Qt::QueuedConnection);
    });
}

} // namespace

MacCLIInstaller::MacCLIInstaller(QString home, std::optional<QMap<QString, QString>> sourceEnvironment,
                                 QString bundle, Launch launch, QObject* parent)
    : QObject(parent), m_installation(std::move(home), std::move(sourceEnvironment)),
      m_appExtension(m_installation, std::move(bundle)), m_launch(std::move(launch)) {
    prepareBridge = [connection = MacBrowserConnection(m_installation, m_appExtension.bundle)] {
        connection.prepare();
    };
}

MacCLIInstaller::Launch MacCLIInstaller::currentLaunch() {
    return Launch{QFileInfo(Paths::resourcesDirectory()).isDir(), QGuiApplication::desktopFileName()};
}

MacCLIInstaller& MacCLIInstaller::shared() {
    static MacCLIInstaller* instance = new MacCLIInstaller(
        Paths::homeDirectory(), std::nullopt, Paths::resourcesDirectory(), currentLaunch(), qApp);
    return *instance;
}

bool MacCLIInstaller::canRunHost() const {
    return m_appExtension.version().has_value() || m_available.has_value();
}

void MacCLIInstaller::setStatus(const QString& status, std::optional<bool> failed) {
    m_status = status;
    if (failed) {
        m_failed = *failed;
    }
    emit changed();
}

void MacCLIInstaller::finish() {
    m_busy = false;
    emit changed();
}

void MacCLIInstaller::start() {
    if (m_started || !m_launch.inBundle ||
        m_launch.identifier != QLatin1String("dev.vantraloom.controlcenter")) {
        return;
    }
    m_started = true;
    m_commandExported = m_appExtension.isExported();
    setStatus(m_appExtension.version() ? QStringLiteral("App 已内置 VL；添加命令行入口是可选操作。")
                                       : QStringLiteral("App 内置运行环境不可用，请重新安装正式 App。"));
}

void MacCLIInstaller::check() {
    if (m_busy) {
        return;
    }
    m_busy = true;
    m_checked = true;
    setStatus(QStringLiteral("正在检测 VL CLI…"), false);
    CLIDiscovery discovery(m_installation.environment());
    discovery.shells = m_installation.discoveryShells;
    const QPointer<MacCLIInstaller> self(this);
    (void)QtConcurrent::run([self, discovery, prepare = prepareBridge] {
        const CLIDiscovery::Result result = discovery.inspect();
        QMetaObject::invokeMethod(
            self.data(),
            [self, result] {
                self->m_available = result.cli;
                self->m_runtime = result.runtime;
                self->m_commandExported = self->m_appExtension.isExported();
                emit self->changed();
            },
            Qt::QueuedConnection);
        if (result.runtime && prepare) {
            prepare();
        }
        QMetaObject::invokeMethod(
            self.data(),
            [self, result] {
                const bool shipped = self->m_appExtension.version().has_value();
                self->m_status = shipped && !result.cli
                                     ? QStringLiteral("App 内置 VL 已就绪，尚未添加终端命令入口。")
                                     : result.summary();
                self->m_failed = !shipped && !result.cli && !result.problems.isEmpty();
                self->finish();
                self->refreshHostStatus();
            },
            Qt::QueuedConnection);
    });
}

void MacCLIInstaller::exportCommand() {
    if (m_busy) {
        return;
    }
    m_busy = true;
    setStatus(QStringLiteral("正在添加 App 内置命令…"), false);
    using Outcome = std::pair<std::optional<CLIDiscovery::Program>, QString>;
    inBackground(
        this,
        [extension = m_appExtension]() -> Outcome {
            try {
                return {extension.exportCommand(), {}};
            } catch (...) {
                return {std::nullopt, Error::describe(std::current_exception())};
            }
        },
        [this](Outcome outcome) {
            if (outcome.first) {
                m_available = outcome.first;
                m_commandExported = true;
                m_status = QStringLiteral("已添加。新开终端即可使用 vl；退出 App 后命令仍可运行。");
            } else {
                m_failed = true;
                m_status = outcome.second;
            }
            finish();
        });
}

void MacCLIInstaller::removeCommand() {
    if (m_busy) {
        return;
    }
    // A link that is not the application's is left alone, and so is what the page shows of it.
    if (!m_appExtension.isExported()) {
        m_commandExported = false;
        emit changed();
        return;
    }
    try {
        m_appExtension.remove();
        m_commandExported = false;
        m_available.reset();
        setStatus(QStringLiteral("已移除 App 命令入口，App 功能不受影响。"));
    } catch (...) {
        setStatus(Error::describe(std::current_exception()), true);
    }
}

void MacCLIInstaller::install(bool force) {
    if (m_busy) {
        return;
    }
    m_busy = true;
    setStatus(QStringLiteral("正在准备安装…"), false);
    const QPointer<MacCLIInstaller> self(this);
    (void)QtConcurrent::run([self, installation = m_installation, force, prepare = prepareBridge] {
        auto post = [self](std::function<void(MacCLIInstaller&)> apply) {
            QMetaObject::invokeMethod(
                self.data(), [self, apply] { apply(*self); }, Qt::QueuedConnection);
        };
        try {
            const CLIDiscovery::Program program = installation.install(force, [&](const QString& text) {
                post([text](MacCLIInstaller& manager) { manager.setStatus(text); });
            });
            post([program](MacCLIInstaller& manager) {
                manager.m_available = program;
                emit manager.changed();
            });
            if (prepare) {
                prepare();
            }
            post([](MacCLIInstaller& manager) {
                manager.m_status =
                    QStringLiteral("安装成功。新开一个终端即可使用 vl；已验证版本和终端组件。");
                manager.finish();
                manager.refreshHostStatus();
            });
        } catch (const CLIInstallationError& error) {
            post([message = error.message()](MacCLIInstaller& manager) {
                manager.m_failed = true;
                manager.m_status = message;
                manager.finish();
                manager.refreshHostStatus();
            });
        } catch (...) {
            post([](MacCLIInstaller& manager) {
                manager.m_failed = true;
                manager.m_status = QStringLiteral("安装未完成，请检查网络及用户目录权限后重试。");
                manager.finish();
                manager.refreshHostStatus();
            });
        }
    });
}

void MacCLIInstaller::refreshHostStatus() {
    inBackground(
        this,
        [environment = m_installation.environment(), systemctl = systemctlPath] {
            try {
                return CLICommand::run(systemctl,
                                       {QStringLiteral("--user"), QStringLiteral("show"),
                                        QStringLiteral("-p"), QStringLiteral("ActiveState"), hostUnit},
                                       environment, 5);
            } catch (...) {
                return QString();
            }
        },
        [this](QString output) {
            m_hostStatus = hostRunning(output) ? QStringLiteral("本机 Host 正在运行")
                                               : QStringLiteral("本机 Host 未运行");
            emit changed();
            emit hostStatusRefreshed();
        });
}

bool MacCLIInstaller::hostRunning(const QString& output) {
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    return output.split(lineBreak).contains(QStringLiteral("ActiveState=active"));
}

void MacCLIInstaller::installHost(bool restart) {
    if (m_busy || !canRunHost()) {
        return;
    }
    m_busy = true;
    setStatus(restart ? QStringLiteral("正在重启本机 Host…") : QStringLiteral("正在安装并启动本机 Host…"),
              false);
    QMap<QString, QString> environment = m_installation.environment();
    QStringList arguments =
        restart ? QStringList{QStringLiteral("host"), QStringLiteral("restart")}
                : QStringList{QStringLiteral("host"), QStringLiteral("start"), QStringLiteral("--login")};
    QString executable;
    // One read of the shipped version: the files may go away while this runs.
    if (m_appExtension.version()) {
        const QString runtime = m_appExtension.runtimeFolder();
        executable = runtime + QStringLiteral("node");
        arguments.prepend(runtime + QStringLiteral("package/dist/cli.js"));
        environment.insert(QStringLiteral("VL_APP_BUNDLE"), m_appExtension.bundle);
    } else if (m_available) {
        executable = m_available->path;
        environment = m_installation.environment(*m_available);
    } else {
        finish();
        return;
    }
    inBackground(
        this,
        [executable, arguments, environment] {
            try {
                CLICommand::run(executable, arguments, environment, 60);
                return true;
            } catch (...) {
                return false;
            }
        },
        [this, restart](bool succeeded) {
            if (succeeded) {
                m_status = restart ? QStringLiteral("Host 重启命令已完成。")
                                   : QStringLiteral("本机 Host 安装命令已完成。");
            } else {
                m_failed = true;
                m_status = QStringLiteral("Host 操作未完成，请先配置连接并检查 CLI 是否可用。");
            }
            finish();
            refreshHostStatus();
        });
}

} // namespace vl
