#include "terminal/HerdrTerminalIdentity.h"

#include "platform/Paths.h"
#include "platform/PlatformError.h"
#include "platform/PlatformFailure.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>

#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace vl {

namespace {

using Kind = HerdrTerminalIdentity::ResolutionError::Kind;

QString descriptionOf(Kind kind) {
    switch (kind) {
    case Kind::unavailable:
        return QStringLiteral("无法连接本机 Herdr。请确认 Herdr 已安装且服务正在运行。");
    case Kind::missingPane:
        return QStringLiteral("当前 Herdr 服务中没有这个会话。请刷新列表；如果使用了其他 Herdr "
                              "session，请确认 App 和 Host 连接的是同一服务。");
    case Kind::ambiguousPane:
        return QStringLiteral("Herdr 返回了重复的 Pane ID，无法安全确定目标终端。请检查 Herdr 服务。");
    case Kind::invalidSnapshot:
        return QStringLiteral("无法识别 Herdr 的会话数据。请检查 Herdr 版本；这不表示会话已经关闭。");
    case Kind::nativeTerminalUnavailable:
        break;
    }
    return QStringLiteral(
        "会话仍在，但当前 Herdr 未提供直接接入所需的终端信息。请更新 Herdr，并确认运行中的服务也已更新。");
}

[[noreturn]] void fail(Kind kind) {
    throw HerdrTerminalIdentity::ResolutionError(kind);
}

// The string under `key`; none when absent or of another type.
std::optional<QString> string(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// The object under "result", then "snapshot".
QJsonObject snapshotObject(const QByteArray& data) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        fail(Kind::invalidSnapshot);
    const QJsonValue result = document.object().value(QStringLiteral("result"));
    if (!result.isObject())
        fail(Kind::invalidSnapshot);
    const QJsonValue snapshot = result.toObject().value(QStringLiteral("snapshot"));
    if (!snapshot.isObject())
        fail(Kind::invalidSnapshot);
    return snapshot.toObject();
}

// The objects of the array under `key`; with `required`, anything else (a non-object element
// included) is an invalid snapshot, otherwise it counts as empty.
QList<QJsonObject> objects(const QJsonObject& snapshot, const QString& key, bool required) {
    const QJsonValue value = snapshot.value(key);
    QList<QJsonObject> result;
    if (!value.isArray()) {
        if (required)
            fail(Kind::invalidSnapshot);
        return result;
    }
    for (const QJsonValue& element : value.toArray()) {
        if (!element.isObject()) {
            if (required)
                fail(Kind::invalidSnapshot);
            return {};
        }
        result.append(element.toObject());
    }
    return result;
}

QList<QJsonObject> panes(const QJsonObject& snapshot) {
    if (snapshot.isEmpty())
        fail(Kind::invalidSnapshot);
    return objects(snapshot, QStringLiteral("panes"), true);
}

} // namespace

HerdrTerminalIdentity::ResolutionError::ResolutionError(Kind kind)
    : Error(descriptionOf(kind)), m_kind(kind) {}

QStringList HerdrTerminalIdentity::candidateExecutables() {
    return {QDir(Paths::homeDirectory()).filePath(QStringLiteral(".local/bin/herdr")),
            QStringLiteral("/opt/homebrew/bin/herdr"), QStringLiteral("/usr/local/bin/herdr")};
}

HerdrTerminalIdentity::Snapshot HerdrTerminalIdentity::snapshot(std::chrono::milliseconds timeout) {
    return snapshot(candidateExecutables(), TerminalLaunch::processEnvironment(), timeout);
}

HerdrTerminalIdentity::Snapshot HerdrTerminalIdentity::snapshot(const QStringList& candidates,
                                                                const QMap<QString, QString>& environment,
                                                                std::chrono::milliseconds timeout) {
    QString executable;
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable()) {
            executable = candidate;
            break;
        }
    }
    if (executable.isEmpty())
        fail(Kind::unavailable);

    QProcessEnvironment childEnvironment;
    QMap<QString, QString> variables = TerminalLaunch::herdrEnvironment(environment);
    // Herdr has no use for the connection secret.
    variables.remove(QStringLiteral("VL_SECRET"));
    for (auto it = variables.cbegin(); it != variables.cend(); ++it)
        childEnvironment.insert(it.key(), it.value());

    QProcess child;
    child.setProgram(executable);
    child.setArguments({QStringLiteral("api"), QStringLiteral("snapshot")});
    child.setProcessEnvironment(childEnvironment);
    child.setStandardErrorFile(QProcess::nullDevice());
    // Its own process group, so that a child that ignores the request to end goes with everything
    // it started.
    child.setChildProcessModifier([] { ::setpgid(0, 0); });
    child.start(QIODevice::ReadOnly);
    if (!child.waitForStarted(-1))
        throw PlatformFailure(PlatformError(PlatformError::posixDomain, ENOENT));

    // QProcess drains the pipe while it waits and notices the child's exit even while a grandchild
    // still holds the pipe, so neither a long document nor a lingering descendant stalls the read.
    // Once the time is up the child is asked to end; one that ignores that is killed with its whole
    // process group after a short grace, and the snapshot is unavailable.
    const qint64 pid = child.processId();
    if (!child.waitForFinished(int(timeout.count()))) {
        child.terminate();
        if (!child.waitForFinished(int(terminationGrace.count())))
            ::kill(pid_t(-pid), SIGKILL);
        child.waitForFinished(-1);
        fail(Kind::unavailable);
    }
    const QByteArray output = child.readAllStandardOutput();
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        fail(Kind::unavailable);
    return {output, executable};
}

QList<AgentRecord> HerdrTerminalIdentity::agents(const QByteArray& data, const QDateTime& now) {
    const QJsonObject snapshot = snapshotObject(data);
    const QList<QJsonObject> paneObjects = panes(snapshot);
    const QList<QJsonObject> workspaces = objects(snapshot, QStringLiteral("workspaces"), false);
    const QList<QJsonObject> agentEntries = objects(snapshot, QStringLiteral("agents"), false);

    QSet<QString> seen;
    QList<AgentRecord> records;
    for (const QJsonObject& pane : paneObjects) {
        const std::optional<QString> paneId = string(pane, QStringLiteral("pane_id"));
        if (pane.isEmpty() || !paneId || paneId->isEmpty())
            fail(Kind::invalidSnapshot);
        if (seen.contains(*paneId))
            fail(Kind::ambiguousPane);
        seen.insert(*paneId);

        const std::optional<QString> workspaceId = string(pane, QStringLiteral("workspace_id"));
        std::optional<QString> workspace = workspaceId;
        for (const QJsonObject& entry : workspaces) {
            if (string(entry, QStringLiteral("workspace_id")) == workspaceId) {
                if (const std::optional<QString> label = string(entry, QStringLiteral("label")))
                    workspace = label;
                break;
            }
        }

        std::optional<QJsonObject> agentEntry;
        for (const QJsonObject& entry : agentEntries) {
            if (string(entry, QStringLiteral("pane_id")) == paneId) {
                agentEntry = entry;
                break;
            }
        }
        const auto fromEntry = [&agentEntry](const char* key) -> std::optional<QString> {
            return agentEntry ? string(*agentEntry, QString::fromLatin1(key)) : std::nullopt;
        };
        const auto fromPane = [&pane](const char* key) { return string(pane, QString::fromLatin1(key)); };

        std::optional<QString> agent = fromPane("display_agent");
        if (!agent)
            agent = fromPane("agent");
        if (!agent)
            agent = fromEntry("agent");

        std::optional<QString> name = fromEntry("name");
        for (const std::optional<QString>& fallback :
             {fromPane("title"), fromPane("label"), agent, workspace}) {
            if (name)
                break;
            name = fallback;
        }

        std::optional<QString> status = fromEntry("agent_status");
        if (!status)
            status = fromPane("agent_status");

        AgentRecord record;
        record.sessionId = QStringLiteral("herdr:") + *paneId;
        record.source = QStringLiteral("herdr");
        record.name = name;
        record.workspace = workspace;
        record.paneId = paneId;
        record.agent = agent;
        record.status = status.value_or(QStringLiteral("unknown"));
        record.lastSeenAt = double(now.toMSecsSinceEpoch());
        record.statusChangedAt = 0;
        record.present = true;
        records.append(std::move(record));
    }
    return records;
}

QString HerdrTerminalIdentity::paneId(const QString& sessionId,
                                      const std::optional<QString>& recordedPaneId) {
    static const QString prefix = QStringLiteral("herdr:");
    if (!sessionId.startsWith(prefix))
        throw TerminalLaunch::LaunchError();
    const QString id = sessionId.mid(prefix.size());
    if (id.isEmpty() || (recordedPaneId && *recordedPaneId != id))
        throw TerminalLaunch::LaunchError();
    return id;
}

TerminalLaunch HerdrTerminalIdentity::launch(const QString& paneId, const QByteArray& data,
                                             const QString& executable) {
    const QJsonObject snapshot = snapshotObject(data);
    std::optional<QJsonObject> found;
    for (const QJsonObject& pane : panes(snapshot)) {
        if (string(pane, QStringLiteral("pane_id")) == paneId) {
            if (found)
                fail(Kind::ambiguousPane);
            found = pane;
        }
    }
    if (!found)
        fail(Kind::missingPane);
    const std::optional<QString> terminalId = string(*found, QStringLiteral("terminal_id"));
    if (terminalId && !terminalId->isEmpty())
        return TerminalLaunch::herdrTerminal(executable, *terminalId);
    const std::optional<QString> agent = string(*found, QStringLiteral("agent"));
    if (agent && !agent->trimmed().isEmpty())
        return TerminalLaunch::herdrAgent(executable, paneId);
    fail(Kind::nativeTerminalUnavailable);
}

} // namespace vl
