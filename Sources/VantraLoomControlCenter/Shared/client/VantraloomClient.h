#pragma once

#include "Shared/client/AgentChatTransport.h"
#include "Shared/client/ConnectionDiagnostics.h"
#include "Shared/client/ConnectionState.h"
#include "Shared/client/VantraloomClientListener.h"
#include "Shared/profile/ConnectionSettings.h"
#include "Shared/transport/RelayWebSocket.h"
#include "Shared/transport/RelayWebSocketTask.h"
#include "platform/PlatformError.h"

#include <QMap>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vl {

class URLComponents;

// One connection to a relay or a Host: picks the transport from the profile, answers the
// challenge with the HMAC of the shared password and introduces itself with "hello", keeps the
// connection alive with pings, exchanges control messages, PTY input, PTY output and resize frames,
// and reports to one listener. The first of a failure, a close by the peer or disconnect() ends the
// connection and is reported once (disconnect() is not reported at all). The client never
// reconnects by itself; its owner decides whether to connect again.
//
// Lives on the main thread: owners call it there, and every transport callback is acted on there,
// only while the transport that made it is still the current one (object identity). Listener calls
// are queued to the main thread and find the listener when they run.
class VantraloomClient final : public AgentChatTransport {
public:
    using DiagnosticFields = ConnectionDiagnostics::Fields;
    // An event name ("connection.<word>") and its text fields, called on the thread that raised it.
    using DiagnosticHandler = ConnectionDiagnostics::Handler;

    static constexpr std::chrono::milliseconds defaultPingInterval{30000};
    // The close reason sent with a failure is at most this many bytes of the failure text.
    static constexpr qsizetype maximumCloseReasonBytes = 100;

    // Only peer links pass `acceptsPeerTools`; every other client refuses tool requests itself.
    // Without `diagnostics` the client copies the process-wide handler installed at this moment
    // (none: it records nothing, for life). Creating a client does not connect it.
    VantraloomClient(ConnectionSettings settings, VantraloomClientListener* listener,
                     bool acceptsPeerTools = false, DiagnosticHandler diagnostics = nullptr);
    // A client destroyed while connected closes its connection normally and reports nothing more.
    ~VantraloomClient() override;

    VantraloomClient(const VantraloomClient&) = delete;
    VantraloomClient& operator=(const VantraloomClient&) = delete;

    // Opens the transport; does nothing while one is set.
    void connect() override;
    // Closes by the owner's wish: nothing more is reported for this connection.
    void disconnect() override;
    // Sends one control map; false when it does not encode or the transport is not running. True
    // means accepted for sending: a later send error fails the connection.
    bool sendControl(const MessagePackValue::Map& fields) override;
    // False at once for empty data, and for a session id outside 0...65535 (a frame cannot carry
    // it, and any other id would reach another session).
    bool sendPTYInput(qint64 sid, const QByteArray& data);
    // Columns and rows below 2 are sent as 2. Nothing is sent for a session id outside 0...65535.
    void sendResize(qint64 sid, qint64 cols, qint64 rows);

    const ConnectionSettings& settings() const { return m_settings; }
    bool acceptsPeerTools() const { return m_acceptsPeerTools; }
    // The "attempt" of this client's diagnostic events.
    const QString& diagnosticID() const { return m_diagnostics.diagnosticID(); }
    // The last transport error, for owners that turn it into the user's message.
    const std::optional<PlatformError>& transportError() const { return m_transportError; }

    // The receiver of all reports; may be replaced at any time (a report already queued goes to the
    // listener set when it runs). nullptr when none is set or it has been destroyed.
    VantraloomClientListener* listener() const;
    void setListener(VantraloomClientListener* listener);

    // The keep-alive period (30 seconds unless set), counted from connect(). Set while connected, it
    // restarts the count.
    void setPingInterval(std::chrono::milliseconds interval);

    // Lower-case UUID text made on first use; sent in every "hello" of this process.
    static QString clientInstanceId();

    // The session configuration of a relay connection for `settings`.
    static RelayWebSocketTask::Configuration sessionConfiguration(const ConnectionSettings& settings);

    // The handler that clients made from now on without one of their own copy. The application
    // installs it once, before any client exists.
    static void setDiagnosticHandler(DiagnosticHandler handler);

private:
    // Outlives the client while a callback that locked it still runs (a listener that deletes the
    // client from its own report), so the destructor clears `client` and every reader checks it.
    struct Life {
        VantraloomClient* client;
    };
    using Transport = std::shared_ptr<RelayWebSocket>;
    using WeakTransport = std::weak_ptr<RelayWebSocket>;

    // The client when it still exists and `transport` is still its current transport.
    static VantraloomClient* current(const std::weak_ptr<Life>& life, const WeakTransport& transport);

    void startDirect(const URLComponents& components, const QString& url);
    void startRelay();
    void start(Transport transport);
    void receiveNext(const Transport& transport);
    void handleMessage(const RelayWebSocket::Message& message, const Transport& transport);
    void handleControl(MessagePackValue::Map fields, const Transport& transport);
    void handshake(const MessagePackValue::Map& challenge, const Transport& transport);
    void refuseToolRequest(const MessagePackValue::Map& request);
    void ping();
    bool send(const QByteArray& data);
    // The completion of a write on `transport`: while that is still the current transport, an
    // error fails the client and success runs `then` (when given).
    RelayWebSocket::CompletionHandler writeCompletion(const Transport& transport,
                                                      std::function<void(VantraloomClient*)> then = {}) const;

    void transportOpened();
    void transportClosed(int closeCode, const QByteArray& reason);
    void fail(const QString& message);
    void fail(const PlatformError& error);

    void diagnose(const QString& event, const DiagnosticFields& fields = {}) const;

    void emitState(ConnectionState state);
    void emitReady();
    void emitControl(ControlMessage message);
    void emitPTYOutput(QByteArray data, int sid);
    void post(std::function<void(VantraloomClient*, VantraloomClientListener*)> call);

    ConnectionDiagnostics m_diagnostics;
    ConnectionSettings m_settings;
    std::weak_ptr<VantraloomClientListener::Anchor> m_listener;
    Transport m_socket;
    QTimer m_pingTimer;
    std::chrono::milliseconds m_pingInterval = defaultPingInterval;
    bool m_closedByClient = false;
    bool m_failureReported = false;
    std::optional<PlatformError> m_transportError;
    bool m_acceptsPeerTools;
    std::shared_ptr<Life> m_life;
};

} // namespace vl
