#include "cli/CLIAppExtension.h"

#include "cli/CLICommand.h"
#include "cli/CLIInstallationError.h"
#include "platform/FileManager.h"
#include "platform/PlatformFailure.h"
#include "platform/UUIDText.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace vl {

CLIAppExtension::CLIAppExtension(CLIInstallation installation, QString bundle)
    : installation(std::move(installation)), bundle(std::move(bundle)) {}

QString CLIAppExtension::runtimeFolder() const {
    return (bundle.endsWith(QLatin1Char('/')) ? bundle : bundle + QLatin1Char('/')) +
           QStringLiteral("Runtime/");
}

bool CLIAppExtension::isExported() const {
    return CLIInstallation::linkDestination(installation.commandLinkPath()) == installation.appLauncherPath();
}

std::optional<QString> CLIAppExtension::version() const {
    const QString runtime = runtimeFolder();
    const QFileInfo node(runtime + QStringLiteral("node"));
    if (!node.isFile() || !node.isExecutable() ||
        !QFileInfo::exists(runtime + QStringLiteral("package/dist/cli.js"))) {
        return std::nullopt;
    }
    QFile manifest(runtime + QStringLiteral("package/package.json"));
    if (!manifest.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(manifest.readAll());
    const QJsonValue version = document.object().value(QStringLiteral("version"));
    if (!document.isObject() || !version.isString()) {
        return std::nullopt;
    }
    return CLIInstallation::validVersion(version.toString());
}

QString CLIAppExtension::launcherScript() const {
    const QString runtime = runtimeFolder();
    const QString node = CLIInstallation::shellQuoted(runtime + QStringLiteral("node"));
    return QStringLiteral("#!/bin/sh\n# VantraLoom App command extension\nexport VL_APP_BUNDLE=") +
           CLIInstallation::shellQuoted(bundle) + QStringLiteral("\nif [ ! -x ") + node +
           QStringLiteral(" ]; then\n  echo 'VantraLoom App 已移动或移除，请在 App "
                          "设置中重新添加命令行入口。' >&2\n  exit "
                          "127\nfi\nexec ") +
           node + QLatin1Char(' ') +
           CLIInstallation::shellQuoted(runtime + QStringLiteral("package/dist/cli.js")) +
           QStringLiteral(" \"$@\"\n");
}

CLIDiscovery::Program CLIAppExtension::exportCommand() const {
    const std::optional<QString> shipped = version();
    if (!shipped) {
        throw CLIInstallationError(QStringLiteral("App 内置命令不完整，请重新安装正式 App。"));
    }
    const QString link = installation.commandLinkPath();
    const std::optional<QString> destination = CLIInstallation::linkDestination(link);
    if (!CLIInstallation::isFree(link) && destination != installation.appLauncherPath() &&
        destination != installation.managedLauncherPath()) {
        throw CLIInstallationError(
            QStringLiteral("~/.local/bin/vl 已有其他命令，未覆盖。请先移走该入口再添加。"));
    }
    const QMap<QString, QString> environment = installation.environment();
    const QString runtime = runtimeFolder();
    const QString output = CLICommand::run(
        runtime + QStringLiteral("node"),
        {runtime + QStringLiteral("package/dist/cli.js"), QStringLiteral("--version")}, environment, 30);
    if (CLIInstallation::validVersion(output) != shipped) {
        throw CLIInstallationError(QStringLiteral("内置命令验证失败，原命令入口未更改。"));
    }

    FileManager::createDirectory(installation.root, 0700);
    if (::chmod(QFile::encodeName(installation.root).constData(), 0700) != 0) {
        throw PlatformFailure::fromErrno();
    }
    const QString folder = installation.home + QStringLiteral("/.local/bin");
    FileManager::createDirectory(folder, 0777);
    const QString launcher = installation.appLauncherPath();
    FileManager::writeAtomically(launcher, launcherScript().toUtf8(), 0700);
    if (::chmod(QFile::encodeName(launcher).constData(), 0700) != 0) {
        throw PlatformFailure::fromErrno();
    }
    installation.configureShellPath();

    const QByteArray temporary =
        QFile::encodeName(folder + QStringLiteral("/.vl-") + UUIDText::string(QUuid::createUuid()));
    if (::symlink(QFile::encodeName(launcher).constData(), temporary.constData()) != 0) {
        throw PlatformFailure::fromErrno();
    }
    const bool renamed = ::rename(temporary.constData(), QFile::encodeName(link).constData()) == 0;
    ::unlink(temporary.constData());
    if (!renamed) {
        throw CLIInstallationError(QStringLiteral("无法添加命令行入口，请检查 ~/.local/bin 权限。"));
    }
    return CLIDiscovery::Program{link, *shipped, environment.value(QStringLiteral("PATH"))};
}

void CLIAppExtension::remove() const {
    if (isExported()) {
        FileManager::removeItem(installation.commandLinkPath());
    }
}

} // namespace vl
