#include "cli/MacBrowserConnection.h"

#include "cli/CLIAppExtension.h"
#include "cli/CLICommand.h"
#include "cli/CLIInstallationError.h"
#include "platform/Paths.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

namespace vl {

MacBrowserConnection::MacBrowserConnection(CLIInstallation installation, QString resources)
    : installation(std::move(installation)), resources(std::move(resources)) {}

MacBrowserConnection MacBrowserConnection::standard() {
    return MacBrowserConnection(CLIInstallation(Paths::homeDirectory()), Paths::resourcesDirectory());
}

QStringList MacBrowserConnection::command(const QStringList& arguments) const {
    CLIDiscovery discovery(installation.environment());
    discovery.shells = installation.discoveryShells;
    const CLIDiscovery::Result found = discovery.inspect();
    QString node;
    if (found.runtime) {
        node = found.runtime->node.path;
    } else {
        // The application carries its own runtime: with nothing else installed it still serves.
        const CLIAppExtension shipped(installation, resources);
        if (!shipped.version()) {
            throw CLIInstallationError(QStringLiteral("请先在命令行设置中安装 VL 运行环境。"));
        }
        node = shipped.runtimeFolder() + QStringLiteral("node");
    }
    const QString script = resources + QStringLiteral("/Browser/bridge.mjs");
    if (resources.isEmpty() || !QFileInfo(script).isFile()) {
        throw CLIInstallationError(QStringLiteral("此 App 缺少 Chrome 连接组件，请安装新版本。"));
    }
    return QStringList{node, script} + arguments;
}

QJsonObject MacBrowserConnection::run(const QStringList& arguments) const {
    const QStringList line = command(arguments);
    const QString output = CLICommand::run(line.first(), line.mid(1), installation.environment(), timeout);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(output.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        throw Error(error.errorString());
    }
    if (!document.isObject()) {
        throw CLIInstallationError(QStringLiteral("Chrome 连接状态无法读取。"));
    }
    return document.object();
}

void MacBrowserConnection::prepare() const {
    try {
        run({QStringLiteral("install")});
    } catch (...) {
    }
}

QString MacBrowserConnection::statusText(const QJsonObject& reply) {
    auto set = [&](const char* key) { return reply.value(QLatin1String(key)) == QJsonValue(true); };
    if (set("connected")) {
        return set("enabled") ? QStringLiteral("已连接 · 浏览器协助已开启")
                              : QStringLiteral("已连接 · 请在插件中开启协助");
    }
    return set("installed") ? QStringLiteral("连接组件已安装 · 等待 Chrome 插件连接")
                            : QStringLiteral("尚未安装 Chrome 连接组件");
}

} // namespace vl
