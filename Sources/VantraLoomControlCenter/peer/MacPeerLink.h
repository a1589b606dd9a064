#pragma once

#include "Shared/client/VantraloomClientListener.h"
#include "Shared/codec/MessagePackValue.h"
#include "Shared/profile/ConnectionSettings.h"
#include "peer/MacPeerCancellation.h"
#include "peer/MacPeerPermission.h"

#include <QMap>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

namespace vl {

class VantraloomClient;

// One connection on which this computer is a peer: its own relay client registers after
// "agents_result" and answers "tool_request" messages within the connection's current grant.
// Lives on the main thread; the work of a request runs on the thread pool.
class MacPeerLink : public QObject, public VantraloomClientListener {
    Q_OBJECT
public:
    // Answers "vantraloom.lan" on the main thread; `done` takes the reply map.
    using LANHandler = std::function<void(
        const MessagePackValue::Map& args, const MacPeerPermission& permission,
        std::shared_ptr<MacPeerCancellation> cancellation, std::function<void(MessagePackValue::Map)> done)>;
    // Runs one request off the main thread (the executor by default).
    using Executor = std::function<MessagePackValue::Map(const QString& op, const MessagePackValue::Map& args,
                                                         const MacPeerPermission& permission,
                                                         MacPeerCancellation& cancellation)>;

    MacPeerLink(ConnectionSettings profile, MessagePackValue::Map registration,
                std::function<MacPeerPermission()> permission, QObject* parent = nullptr);
    ~MacPeerLink() override;

    std::function<void(const QString&)> onStatus;
    LANHandler lanHandler;
    // The time, in milliseconds: a retry is due 5 seconds after the failure, whenever it comes.
    std::function<qint64()> clock;
    Executor executor;

    const ConnectionSettings& profile() const { return m_profile; }
    bool isReady() const { return m_ready; }
    VantraloomClient* currentClient() const { return m_client.get(); }
    int runningWork() const { return m_work; }

    // Connects when due; gives up a connection that has not registered by its deadline.
    void refresh(qint64 nowMs);
    void disconnect();
    void cancelRequests();

    void client(VantraloomClient* client, const ConnectionState& changedState) override;
    void clientIsReady(VantraloomClient* client) override;
    void client(VantraloomClient* client, const ControlMessage& receivedControl) override;
    void client(VantraloomClient* client, const QByteArray& receivedPTYOutput, int sid) override;

    static constexpr qint64 retryDelayMs = 5000;
    static constexpr qint64 registrationDeadlineMs = 15000;
    static constexpr int maximumRunning = 4;
    static constexpr int cachedReplies = 4;

private:
    void failed();
    void report(const QString& status);
    void handleToolRequest(const MessagePackValue::Map& request);
    void finish(quint64 generation, const QString& id, MessagePackValue::Map reply);
    static void reply(const MessagePackValue::Map& result, const QString& id, VantraloomClient* client);

    ConnectionSettings m_profile;
    MessagePackValue::Map m_registration;
    std::function<MacPeerPermission()> m_permission;
    std::unique_ptr<VantraloomClient> m_client;
    // Which client a request came on: a reply goes only to that one.
    quint64 m_generation = 0;
    qint64 m_retryAt = std::numeric_limits<qint64>::min();
    qint64 m_deadline = std::numeric_limits<qint64>::max();
    bool m_ready = false;
    QMap<QString, std::shared_ptr<MacPeerCancellation>> m_running;
    // Work still going, whatever happened to the ids: a reconnect does not free its slots.
    int m_work = 0;
    QMap<QString, MessagePackValue::Map> m_completed;
    QStringList m_order;
};

} // namespace vl
