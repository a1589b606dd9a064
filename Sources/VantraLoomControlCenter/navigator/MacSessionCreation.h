#pragma once

#include "Shared/client/VantraloomClientListener.h"
#include "Shared/profile/ConnectionSettings.h"
#include "app/AgentRecord.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace vl {

class TerminalSessionController;
class VantraloomClient;

// Asks a Host to start a new agent session and opens it on the very connection that created it:
// connect, read the Host's configured agents, let the user choose an agent and a working folder,
// send the creation request, and on success hand the connected client to a new terminal session.
// Every phase with a wait has a deadline; failures while creating tell the user the session may
// exist already, and nothing is ever retried by itself. Main thread only.
class MacSessionCreation : public QObject, public VantraloomClientListener {
    Q_OBJECT

public:
    enum class Phase { idle, connecting, choosing, creating, finished, failed };

    static constexpr std::chrono::milliseconds defaultConnectTimeout{20000};
    static constexpr std::chrono::milliseconds defaultCreateTimeout{30000};
    static constexpr int columns = 100;
    static constexpr int rows = 28;

    MacSessionCreation(ConnectionSettings profile, QString sourceName, QObject* parent = nullptr);
    ~MacSessionCreation() override;

    Phase phase() const { return m_phase; }
    const QStringList& agents() const { return m_agents; }
    const std::optional<QString>& error() const { return m_error; }
    // The chosen agent; empty means a plain terminal.
    const QString& agent() const { return m_agent; }
    void setAgent(const QString& agent);
    const QString& directory() const { return m_directory; }
    void setDirectory(const QString& directory);
    const ConnectionSettings& profile() const { return m_profile; }
    const QString& sourceName() const { return m_sourceName; }

    // Called once a session was created, with its record; the owner then takes the session.
    std::function<void(const AgentRecord&)> onCreated;
    TerminalSessionController* createdSession() const { return m_createdSession.get(); }
    std::unique_ptr<TerminalSessionController> takeCreatedSession();
    VantraloomClient* client() const { return m_client.get(); }

    void connect();
    void create();
    // Gives up, except while creating: the connection (and a created session not yet taken) goes.
    void cancel();

    // Tests shorten the deadlines.
    void setTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds create) {
        m_connectTimeout = connect;
        m_createTimeout = create;
    }
    // The computer's name as sent in "clientName"; the system's unless set.
    void setClientName(QString name) { m_clientName = std::move(name); }

    // VantraloomClientListener
    void client(VantraloomClient* client, const ConnectionState& changedState) override;
    void clientIsReady(VantraloomClient* client) override;
    void client(VantraloomClient* client, const ControlMessage& receivedControl) override;
    void client(VantraloomClient* client, const QByteArray& receivedPTYOutput, int sid) override;

signals:
    void changed();

private:
    void setPhase(Phase phase);
    void fail(const QString& message);
    void armTimeout(std::chrono::milliseconds timeout);
    void closeConnection();
    void created(const ControlMessage& message);

    Phase m_phase = Phase::idle;
    QStringList m_agents;
    std::optional<QString> m_error;
    QString m_agent;
    QString m_directory;
    ConnectionSettings m_profile;
    QString m_sourceName;
    std::unique_ptr<TerminalSessionController> m_createdSession;
    std::unique_ptr<VantraloomClient> m_client;
    QTimer* m_timeout = nullptr;
    std::chrono::milliseconds m_connectTimeout = defaultConnectTimeout;
    std::chrono::milliseconds m_createTimeout = defaultCreateTimeout;
    std::optional<QString> m_clientName;
};

} // namespace vl
