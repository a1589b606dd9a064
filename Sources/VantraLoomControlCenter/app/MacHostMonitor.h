#pragma once

#include "Shared/client/VantraloomClient.h"
#include "Shared/client/VantraloomClientListener.h"
#include "Shared/profile/ConnectionSettings.h"
#include "Shared/records/HostInfo.h"
#include "app/AgentRecord.h"
#include "app/Clock.h"

#include <QDateTime>
#include <QList>
#include <functional>
#include <memory>

namespace vl {

// Watches one profile's relay or Host for notifications: one lasting connection that asks for the
// session list each time it is polled and no answer is outstanding, and hands every list back as
// ordered records. It never reports an error: every failure (no answer within 15 seconds, a server
// "error", a close or failure, a send refused) drops the connection and tries again 6 seconds later,
// until its owner drops it. Main thread only.
class MacHostMonitor final : public VantraloomClientListener {
public:
    static constexpr qint64 responseTimeoutMs = 15000;
    static constexpr qint64 retryDelayMs = 6000;

    // Nothing is connected until the first poll. `clock` gives the time of listener calls.
    explicit MacHostMonitor(ConnectionSettings profile, Clock clock = systemClock());
    // Releases the client without any further message; owners call disconnect() first.
    ~MacHostMonitor() override;

    const ConnectionSettings& profile() const { return m_profile; }

    // Receives each session list, converted and ordered.
    std::function<void(const QList<AgentRecord>&)> onSnapshot;
    // Receives each Host list with the selected host id.
    std::function<void(const QList<HostInfo>&, const QString&)> onHosts;

    // One step, run by the owner on each refresh tick: drops a connection whose answer is late,
    // connects when none is held and the retry time has come, or asks a ready connection for the
    // session list when nothing is outstanding.
    void poll(const QDateTime& now);

    // Disconnects and forgets the client; the retry time stays as it is.
    void disconnect();

    VantraloomClient* client() const { return m_client.get(); }
    bool isReady() const { return m_ready; }
    bool isAwaitingSnapshot() const { return m_awaitingSnapshot; }
    const QDateTime& retryAt() const { return m_retryAt; }
    const QDateTime& responseDeadline() const { return m_responseDeadline; }

    void client(VantraloomClient* client, const ConnectionState& changedState) override;
    void clientIsReady(VantraloomClient* client) override;
    void client(VantraloomClient* client, const ControlMessage& receivedControl) override;
    void client(VantraloomClient* client, const QByteArray& receivedPTYOutput, int sid) override;

private:
    void requestSnapshot(VantraloomClient* client, const QDateTime& now);
    void dropAndRetry(const QDateTime& now);

    const ConnectionSettings m_profile;
    Clock m_clock;
    std::unique_ptr<VantraloomClient> m_client;
    bool m_ready = false;
    QDateTime m_retryAt = distantPast();
    QDateTime m_responseDeadline = distantPast();
    bool m_awaitingSnapshot = false;
};

} // namespace vl
