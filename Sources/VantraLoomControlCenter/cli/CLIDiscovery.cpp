#include "cli/CLIDiscovery.h"

#include "cli/CLICommand.h"
#include "cli/CLIInstallation.h"
#include "platform/LoginShell.h"
#include "platform/UUIDText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

namespace vl {

namespace {

bool isExecutableFile(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    return ::stat(name.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::access(name.constData(), X_OK) == 0;
}

QString freshMarker(const char* prefix) {
    return QLatin1String(prefix) + UUIDText::string(QUuid::createUuid()) + QLatin1Char('=');
}

// The rest of the last line of `output` that begins with `marker`.
std::optional<QString> markedLine(const QString& output, const QString& marker) {
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    const QStringList lines = output.split(lineBreak);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (it->startsWith(marker)) {
            return it->mid(marker.size());
        }
    }
    return std::nullopt;
}

QString folderOf(const QString& path) {
    return QFileInfo(path).path();
}

void appendOnce(QStringList& list, const QString& text) {
    if (!list.contains(text)) {
        list.append(text);
    }
}

// The state of one inspect() call.
struct Inspection {
    const CLIDiscovery& discovery;
    CLIDiscovery::Result result;
    QSet<QString> inspected;
    QStringList shellFailures;
    QStringList toolProblems;
    QStringList nodeProblems;

    // Whether a tool has been found (here or before).
    bool inspect(const QString& searchPath);
    void probeNode(const QString& node, const QMap<QString, QString>& environment, const QString& searchPath,
                   bool& done);
    std::optional<QString> probeNpm(const QString& nodePath, const QString& searchPath,
                                    const QMap<QString, QString>& environment);
};

bool Inspection::inspect(const QString& searchPath) {
    if (inspected.contains(searchPath)) {
        return result.cli.has_value();
    }
    inspected.insert(searchPath);
    QMap<QString, QString> environment = discovery.environment;
    environment.insert(QStringLiteral("PATH"), searchPath);

    if (!result.runtime) {
        for (const QString& node : CLIDiscovery::executables(QStringLiteral("node"), searchPath)) {
            bool done = false;
            probeNode(node, environment, searchPath, done);
            if (done) {
                break;
            }
        }
    }

    for (const QString& tool : CLIDiscovery::executables(QStringLiteral("vl"), searchPath)) {
        std::optional<QString> version;
        try {
            version = CLIInstallation::validVersion(
                discovery.run(tool, {QStringLiteral("--version")}, environment, CLIDiscovery::probeTimeout));
        } catch (...) {
        }
        if (version) {
            result.cli = CLIDiscovery::Program{tool, *version, searchPath};
            return true;
        }
        appendOnce(toolProblems, QStringLiteral("已找到 vl 但无法运行：") + tool);
    }
    return false;
}

void Inspection::probeNode(const QString& node, const QMap<QString, QString>& environment,
                           const QString& searchPath, bool& done) {
    const QString marker = freshMarker("VL_NODE_");
    const QString script =
        QStringLiteral("console.log('") + marker +
        QStringLiteral("'+JSON.stringify({version:process.versions.node,path:process.execPath}))");
    QString version;
    QString path;
    try {
        const QString output =
            discovery.run(node, {QStringLiteral("-e"), script}, environment, CLIDiscovery::probeTimeout);
        const std::optional<QString> line = markedLine(output, marker);
        if (!line) {
            throw std::runtime_error("no marker");
        }
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line->toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            throw std::runtime_error("not an object");
        }
        const QJsonObject object = document.object();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (!it.value().isString()) {
                throw std::runtime_error("not all strings");
            }
        }
        if (!object.contains(QStringLiteral("version")) || !object.contains(QStringLiteral("path"))) {
            throw std::runtime_error("missing key");
        }
        version = object.value(QStringLiteral("version")).toString();
        path = object.value(QStringLiteral("path")).toString();
        if (!path.startsWith(QLatin1Char('/'))) {
            throw std::runtime_error("relative path");
        }
        if (!CLIDiscovery::supportsNode(version)) {
            appendOnce(result.outdatedNodes, version);
            return;
        }
        discovery.run(
            path,
            {QStringLiteral("-e"), QStringLiteral("require('node:sqlite'); require('node:fs/promises')")},
            environment, CLIDiscovery::probeTimeout);
    } catch (...) {
        appendOnce(nodeProblems, QStringLiteral("Node 无法验证：") + node);
        return;
    }
    done = true;
    result.runtime = CLIDiscovery::Runtime{CLIDiscovery::Program{path, version, searchPath},
                                           probeNpm(path, searchPath, environment)};
}

std::optional<QString> Inspection::probeNpm(const QString& nodePath, const QString& searchPath,
                                            const QMap<QString, QString>& environment) {
    const QString nodeFolder = folderOf(nodePath);
    QStringList candidates{folderOf(nodeFolder) + QStringLiteral("/lib/node_modules/npm/bin/npm-cli.js")};
    for (const QString& npm :
         CLIDiscovery::executables(QStringLiteral("npm"), nodeFolder + QLatin1Char(':') + searchPath)) {
        const QString resolved = QFileInfo(npm).canonicalFilePath();
        appendOnce(candidates, resolved.isEmpty() ? npm : resolved);
    }
    for (const QString& candidate : candidates) {
        if (!QFileInfo(candidate).isFile()) {
            continue;
        }
        try {
            const QString output = discovery.run(nodePath, {candidate, QStringLiteral("--version")},
                                                 environment, CLIDiscovery::probeTimeout);
            if (CLIInstallation::validVersion(output)) {
                return candidate;
            }
        } catch (...) {
        }
    }
    return std::nullopt;
}

} // namespace

CLIDiscovery::CLIDiscovery(QMap<QString, QString> environment)
    : environment(std::move(environment)), run(&CLICommand::run) {}

CLIDiscovery::Result CLIDiscovery::inspect() const {
    Inspection inspection{*this, {}, {}, {}, {}, {}};
    const QStringList shellList =
        shells ? *shells
               : shellPaths(environment.contains(QStringLiteral("SHELL"))
                                ? std::optional(environment.value(QStringLiteral("SHELL")))
                                : std::nullopt);
    static const QStringList flagSets = {QStringLiteral("-lic"), QStringLiteral("-ic"),
                                         QStringLiteral("-lc")};
    for (const QString& shell : shellList) {
        for (const QString& flags : flagSets) {
            const QString marker = freshMarker("VL_PATH_");
            const QString command =
                QStringLiteral("printf '\\n") + marker + QStringLiteral("%s\\n' \"$PATH\"");
            std::optional<QString> searchPath;
            try {
                searchPath = markedLine(run(shell, {flags, command}, environment, shellTimeout), marker);
            } catch (...) {
            }
            if (!searchPath) {
                appendOnce(inspection.shellFailures, QFileInfo(shell).fileName() + QLatin1Char(' ') + flags +
                                                         QStringLiteral(" 失败或超时"));
                continue;
            }
            if (inspection.inspect(*searchPath)) {
                return inspection.result;
            }
        }
    }
    if (inspection.inspect(environment.value(QStringLiteral("PATH")))) {
        return inspection.result;
    }
    Result result = inspection.result;
    QStringList problems = inspection.shellFailures;
    for (const QString& problem : inspection.toolProblems) {
        appendOnce(problems, problem);
    }
    if (!result.runtime) {
        for (const QString& problem : inspection.nodeProblems) {
            appendOnce(problems, problem);
        }
    }
    result.problems = problems;
    return result;
}

QString CLIDiscovery::Result::summary() const {
    if (cli) {
        return QStringLiteral("已检测到现有 CLI，直接使用，不重复安装。");
    }
    if (!problems.isEmpty()) {
        return QStringLiteral("检测未完成：") + problems.join(QStringLiteral("；")) +
               QStringLiteral("。未自动安装。");
    }
    if (runtime && runtime->npm) {
        return QStringLiteral("未找到 VL CLI，将复用 Node ") + runtime->node.version +
               QStringLiteral(" 安装。");
    }
    if (runtime) {
        return QStringLiteral("已找到 Node ") + runtime->node.version +
               QStringLiteral("，但没有可用 npm；不会重复下载 Node。");
    }
    if (!outdatedNodes.isEmpty()) {
        return QStringLiteral("现有 Node ") + outdatedNodes.join(QStringLiteral("、")) +
               QStringLiteral(" 不满足 >=22.19.0，需要兼容运行环境。");
    }
    return QStringLiteral("未找到 VL CLI 和 Node，需要安装运行环境。");
}

bool CLIDiscovery::Result::mayBootstrap() const {
    return !cli && problems.isEmpty() && (!runtime || runtime->npm);
}

QStringList CLIDiscovery::shellPaths(const std::optional<QString>& preferred) {
    QString first;
    if (preferred) {
        first = *preferred;
    } else {
        first = LoginShell::userShell();
        if (first.isEmpty()) {
            first = QStringLiteral("/bin/zsh");
        }
    }
    QStringList kept;
    for (const QString& candidate : {first, QStringLiteral("/bin/zsh"), QStringLiteral("/bin/bash")}) {
        const QString name = QFileInfo(candidate).fileName();
        if (candidate.startsWith(QLatin1Char('/')) &&
            (name == QLatin1String("zsh") || name == QLatin1String("bash")) && !kept.contains(candidate) &&
            isExecutableFile(candidate)) {
            kept.append(candidate);
        }
    }
    return kept;
}

QStringList CLIDiscovery::executables(const QString& name, const QString& searchPath) {
    QStringList found;
    for (const QString& folder : searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (!folder.startsWith(QLatin1Char('/'))) {
            continue;
        }
        const QString path = (folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/')) + name;
        if (!found.contains(path) && isExecutableFile(path)) {
            found.append(path);
        }
    }
    return found;
}

bool CLIDiscovery::supportsNode(const QString& version) {
    QString text = version;
    while (text.startsWith(QLatin1Char('v'))) {
        text.remove(0, 1);
    }
    while (text.endsWith(QLatin1Char('v'))) {
        text.chop(1);
    }
    const QStringList pieces = text.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (pieces.size() != 3) {
        return false;
    }
    int numbers[3] = {};
    for (int i = 0; i < 3; ++i) {
        static const QRegularExpression digits(QStringLiteral("\\A[0-9]+\\z"));
        bool ok = false;
        numbers[i] = pieces[i].toInt(&ok, 10);
        if (!ok || !digits.match(pieces[i]).hasMatch()) {
            return false;
        }
    }
    return numbers[0] > 22 || (numbers[0] == 22 && numbers[1] >= 19);
}

} // namespace vl
