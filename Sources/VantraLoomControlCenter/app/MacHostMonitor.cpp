#include "app/MacHostMonitor.h"

#include "Shared/records/ControlMessageType.h"

namespace vl {

MacHostMonitor::MacHostMonitor(ConnectionSettings profile, Clock clock)
    : m_profile(std::move(profile)), m_clock(std::move(clock)) {}

MacHostMonitor::~MacHostMonitor() = default;

void MacHostMonitor::poll(const QDateTime& now) {
    if (m_awaitingSnapshot && now > m_responseDeadline)
        dropAndRetry(now);

    if (!m_client) {
        if (now < m_retryAt)
            return;
        m_client = std::make_unique<VantraloomClient>(m_profile, this, false);
        m_awaitingSnapshot = true;
        m_responseDeadline = now.addMSecs(responseTimeoutMs);
        m_client->connect();
        return;
    }
    if (m_ready && !m_awaitingSnapshot)
        requestSnapshot(m_client.get(), now);
}

void MacHostMonitor::disconnect() {
    if (m_client) {
        m_client->disconnect();
        m_client.reset();
    }
    m_ready = false;
    m_awaitingSnapshot = false;
}

void MacHostMonitor::dropAndRetry(const QDateTime& now) {
    disconnect();
    m_retryAt = now.addMSecs(retryDelayMs);
}

void MacHostMonitor::requestSnapshot(VantraloomClient* client, const QDateTime& now) {
    m_awaitingSnapshot = true;
    m_responseDeadline = now.addMSecs(responseTimeoutMs);
    if (!client->sendControl(ControlMessage::sessionListRequest()))
        dropAndRetry(now);
}

void MacHostMonitor::client(VantraloomClient* client, const ConnectionState& changedState) {
    if (client != m_client.get())
        return;
    switch (changedState.kind()) {
    case ConnectionState::Kind::disconnected:
    case ConnectionState::Kind::failed:
        dropAndRetry(m_clock());
        break;
    case ConnectionState::Kind::connecting:
    case ConnectionState::Kind::authenticating:
    case ConnectionState::Kind::connected:
        break;
    }
}

void MacHostMonitor::clientIsReady(VantraloomClient* client) {
    if (client != m_client.get())
        return;
    m_ready = true;
    requestSnapshot(client, m_clock());
}

void MacHostMonitor::client(VantraloomClient* client, const ControlMessage& receivedControl) {
    if (client != m_client.get())
        return;
    const QString type = receivedControl.type();
    if (type == ControlMessageType::sessionListResult) {
        m_awaitingSnapshot = false;
        if (onSnapshot)
            onSnapshot(AgentRecord::remoteRecords(receivedControl.sessions()));
    } else if (type == ControlMessageType::hostListResult) {
        if (onHosts) {
            const QString selected =
                receivedControl.string(QStringLiteral("selectedHostId")).value_or(m_profile.hostID);
            onHosts(receivedControl.hosts(), selected);
        }
    } else if (type == ControlMessageType::error) {
        dropAndRetry(m_clock());
    }
}

void MacHostMonitor::client(VantraloomClient*, const QByteArray&, int) {}

} // namespace vl
