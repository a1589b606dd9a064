#include "navigator/MacSessionCreation.h"

#include "Shared/client/VantraloomClient.h"
#include "platform/HostInformation.h"
#include "terminal/TerminalSessionController.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace vl {

namespace {

MessagePackValue text(const QString& value) {
    return MessagePackValue::fromString(value);
}

// "sid" as any integer or an integral double.
std::optional<qint64> integerValue(const MessagePackValue& value) {
    if (const double* number = value.asDouble()) {
        if (!std::isfinite(*number) || std::trunc(*number) != *number) {
            return std::nullopt;
        }
    }
    return value.intValue();
}

} // namespace

MacSessionCreation::MacSessionCreation(ConnectionSettings profile, QString sourceName, QObject* parent)
    : QObject(parent), m_profile(std::move(profile)), m_sourceName(std::move(sourceName)) {
    m_timeout = new QTimer(this);
    m_timeout->setSingleShot(true);
    QObject::connect(m_timeout, &QTimer::timeout, this, [this] {
        fail(
            m_phase == Phase::creating
                ? QStringLiteral("未收到创建结果。会话可能已创建，请刷新此 Host 的列表后确认，避免重复创建。")
                : QStringLiteral("连接 Host 超时，请检查连接设置后重新打开新建对话。"));
    });
}

MacSessionCreation::~MacSessionCreation() {
    if (m_client) {
        m_client->setListener(nullptr);
        m_client->disconnect();
    }
}

void MacSessionCreation::setPhase(Phase phase) {
    m_phase = phase;
    emit changed();
}

void MacSessionCreation::setAgent(const QString& agent) {
    m_agent = agent;
    emit changed();
}

void MacSessionCreation::setDirectory(const QString& directory) {
    m_directory = directory;
    emit changed();
}

std::unique_ptr<TerminalSessionController> MacSessionCreation::takeCreatedSession() {
    return std::move(m_createdSession);
}

void MacSessionCreation::connect() {
    if (m_phase != Phase::idle) {
        return;
    }
    if (m_profile.hostID.trimmed().isEmpty()) {
        fail(QStringLiteral("请先在列表中选择具体的 Host 标签，再新建对话。"));
        return;
    }
    setPhase(Phase::connecting);
    m_client = std::make_unique<VantraloomClient>(m_profile, this);
    armTimeout(m_connectTimeout);
    m_client->connect();
}

void MacSessionCreation::create() {
    if (m_phase != Phase::choosing) {
        return;
    }
    if (!m_agent.isEmpty() && !m_agents.contains(m_agent)) {
        m_error = QStringLiteral("请选择此 Host 已配置的 Agent。");
        emit changed();
        return;
    }
    const QString folder = m_directory.trimmed();
    if (folder.toUtf8().size() > 4096 || folder.contains(QChar(u'\0'))) {
        m_error = QStringLiteral("工作目录无效或过长。");
        emit changed();
        return;
    }
    m_error.reset();
    setPhase(Phase::creating);
    armTimeout(m_createTimeout);
    const QString clientName = m_clientName ? *m_clientName : HostInformation::localizedNameNow();
    MessagePackValue::Map request{
        {QStringLiteral("t"), text(QStringLiteral("session_create"))},
        {QStringLiteral("cols"), MessagePackValue::fromInt(columns)},
        {QStringLiteral("rows"), MessagePackValue::fromInt(rows)},
        {QStringLiteral("clientPlatform"), text(QStringLiteral("macos"))},
        {QStringLiteral("clientName"), text(clientName.isEmpty() ? QStringLiteral("电脑") : clientName)},
    };
    if (!m_agent.isEmpty()) {
        request.insert(QStringLiteral("agent"), text(m_agent));
    }
    if (!folder.isEmpty()) {
        request.insert(QStringLiteral("cwd"), text(folder));
    }
    if (m_client) {
        m_client->sendControl(request);
    }
}

void MacSessionCreation::cancel() {
    if (m_phase == Phase::creating) {
        return;
    }
    closeConnection();
    if (m_createdSession) {
        m_createdSession->disconnect();
        m_createdSession.reset();
    }
}

void MacSessionCreation::client(VantraloomClient* client, const ConnectionState& changedState) {
    if (!client || client != m_client.get()) {
        return;
    }
    if (changedState.kind() == ConnectionState::Kind::failed ||
        changedState.kind() == ConnectionState::Kind::disconnected) {
        fail(m_phase == Phase::creating
                 ? QStringLiteral("创建时连接中断。请刷新此 Host 的列表确认结果，不要直接重复创建。")
                 : QStringLiteral("无法连接此 Host，请检查连接设置后重新打开新建对话。"));
    }
}

void MacSessionCreation::clientIsReady(VantraloomClient* client) {
    if (!client || client != m_client.get() || m_phase != Phase::connecting) {
        return;
    }
    client->sendControl(ControlMessage::configGetRequest());
}

void MacSessionCreation::client(VantraloomClient* client, const ControlMessage& message) {
    if (!client || client != m_client.get()) {
        return;
    }
    const QString type = message.type();
    if (type == QLatin1String("config_info")) {
        if (m_phase != Phase::connecting) {
            return;
        }
        const MessagePackValue agentsValue = message.fields.value(QStringLiteral("agents"));
        if (const MessagePackValue::Map* agents = agentsValue.asMap()) {
            QStringList names;
            for (auto it = agents->begin(); it != agents->end(); ++it) {
                names.append(it.key());
            }
            // Ascending by code unit, as the Host's names are compared elsewhere.
            std::sort(names.begin(), names.end());
            m_agents = names;
        }
        if (m_agents.contains(QStringLiteral("codex"))) {
            m_agent = QStringLiteral("codex");
        } else if (m_agents.contains(QStringLiteral("claude"))) {
            m_agent = QStringLiteral("claude");
        } else {
            m_agent = m_agents.isEmpty() ? QString() : m_agents.first();
        }
        m_timeout->stop();
        setPhase(Phase::choosing);
    } else if (type == QLatin1String("session_created")) {
        if (m_phase == Phase::creating) {
            created(message);
        }
    } else if (type == QLatin1String("error")) {
        fail(
            m_phase == Phase::creating
                ? QStringLiteral("Host 无法创建会话，请检查 Agent 命令和 Host 上的工作目录，再刷新列表确认。")
                : QStringLiteral("Host 拒绝了连接，请检查 Host ID 和配对设置。"));
    }
}

void MacSessionCreation::created(const ControlMessage& message) {
    const std::optional<QString> sessionId = message.string(QStringLiteral("sessionId"));
    const std::optional<qint64> sid = integerValue(message.fields.value(QStringLiteral("sid")));
    if (!sessionId || sessionId->isEmpty() || !sid || *sid <= 0) {
        fail(QStringLiteral("Host 返回的会话标识无效，请刷新列表确认创建结果。"));
        return;
    }
    if (*sid > 65535) {
        // PTY and resize frames carry the id in 16 bits: this one could only misaddress input.
        fail(QStringLiteral("Host 返回的会话编号超出终端帧可携带的范围（1–65535）。会话可能已创建，请刷新此 "
                            "Host 的列表后确认，"
                            "避免重复创建。"));
        return;
    }
    const double now = double(QDateTime::currentMSecsSinceEpoch());
    AgentRecord record;
    record.sessionId = *sessionId;
    record.source = QStringLiteral("pty");
    record.name = m_agent.isEmpty() ? QStringLiteral("Terminal") : m_agent;
    if (!m_agent.isEmpty()) {
        record.agent = m_agent;
    }
    record.status = QStringLiteral("ready");
    record.lastSeenAt = now;
    record.statusChangedAt = now;
    record.present = true;

    m_timeout->stop();
    m_createdSession = std::make_unique<TerminalSessionController>(
        record, std::nullopt, m_profile, std::nullopt, std::nullopt, SessionUIPreference::terminal);
    // The session owns the client from now on.
    m_createdSession->adoptCreatedConnection(std::move(m_client), *sid);
    setPhase(Phase::finished);
    if (onCreated) {
        onCreated(record);
    }
}

void MacSessionCreation::client(VantraloomClient*, const QByteArray&, int) {}

void MacSessionCreation::armTimeout(std::chrono::milliseconds timeout) {
    m_timeout->start(timeout);
}

void MacSessionCreation::fail(const QString& message) {
    if (m_phase == Phase::finished || m_phase == Phase::failed) {
        return;
    }
    m_error = message;
    setPhase(Phase::failed);
    closeConnection();
}

void MacSessionCreation::closeConnection() {
    m_timeout->stop();
    if (std::unique_ptr<VantraloomClient> client = std::move(m_client)) {
        client->disconnect();
    }
}

} // namespace vl
