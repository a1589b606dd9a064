#pragma once

#include "Shared/client/VantraloomClientListener.h"
#include "Shared/profile/ConnectionSettings.h"
#include "connections/ConnectionTestFailure.h"
#include "infrastructure/AppDiagnostics.h"
#include "platform/PlatformError.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <variant>

namespace vl {

class VantraloomClient;

// What the handshake probe and the connection test end with: the amended profile, the failure
// with the user's text, or PlatformError::cancellation() (never any other PlatformError).
using ConnectionTestResult = std::variant<ConnectionSettings, ConnectionTestFailure, PlatformError>;

// Where the connection test's diagnostic events go; AppDiagnostics::shared() unless a test says
// otherwise. Called on the main thread.
using ConnectionTestRecorder =
    std::function<void(const QString& event, const AppDiagnostics::Fields& fields)>;

// The last step of the connection test: one client of the relay or Host that passes the
// challenge-response handshake, waits for the Host list, checks that the target Host is listed,
// asks that Host for its session list and succeeds when the answer arrives, all before a hard
// deadline. It learns the Host's id (and its name, for a profile without one) on the way.
//
// Lives on the main thread, like the client it drives.
class ConnectionHandshakeProbe : public QObject, public VantraloomClientListener {
public:
    using Progress = std::function<void(const QString& step)>;
    using Completion = std::function<void(const ConnectionTestResult& result)>;

    static constexpr std::chrono::milliseconds defaultDeadline{12000};

    // `attempt` is added to every diagnostic event of the probe's client; `progress` hears each
    // step as it is reached.
    ConnectionHandshakeProbe(ConnectionSettings settings, QString attempt, Progress progress,
                             std::chrono::milliseconds deadline = defaultDeadline,
                             ConnectionTestRecorder record = {});
    ~ConnectionHandshakeProbe() override;

    // Connects once. `completion` is called exactly once, on the main thread and never from within
    // this call; not at all when the probe is destroyed first. A `stop` requested before the call
    // connects nothing; requested later, it ends the probe with a cancellation at once.
    void run(Completion completion, std::stop_token stop = {});

    // The current step name ("建立 WebSocket 连接" until the transport opens).
    const QString& stage() const { return m_stage; }

    void client(VantraloomClient* client, const ConnectionState& changedState) override;
    void clientIsReady(VantraloomClient* client) override;
    void client(VantraloomClient* client, const ControlMessage& receivedControl) override;
    void client(VantraloomClient* client, const QByteArray& receivedPTYOutput, int sid) override;

private:
    // The probe's own end: a profile, a ConnectionTestFailure, a transport error or a cancellation.
    void finish(const ConnectionTestResult& result);
    void hostListReceived(const ControlMessage& message);
    void setStage(const QString& stage);

    ConnectionSettings m_settings;
    std::unique_ptr<VantraloomClient> m_client;
    Completion m_completion;
    QTimer m_timeout;
    const std::chrono::milliseconds m_deadline;
    bool m_receivedHost = false;
    QString m_stage;
    const QString m_attempt;
    const Progress m_progress;
    const ConnectionTestRecorder m_record;

    // Last: destroyed first, so no cancellation runs while the fields above are torn down.
    std::optional<std::stop_callback<std::function<void()>>> m_cancellation;
};

} // namespace vl
