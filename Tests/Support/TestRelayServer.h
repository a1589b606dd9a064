#pragma once

#include "Shared/codec/MessagePackValue.h"
#include "Shared/profile/ConnectionMode.h"
#include "Shared/profile/ConnectionSettings.h"
#include "Support/TestCertificate.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWebSocket;
class QWebSocketServer;

namespace vltest {

class TestRelayServer;

// A relay or Host on loopback that speaks the server side of the wire protocol, so that everything
// that talks through a VantraloomClient can be tested against a real far end.
//
//   TestRelayServer server(TestRelayServer::Security::tls);   // or ::plain for ws
//   server.setSecret("pw");                                   // challenge required, HMAC checked
//   server.answer("session_list", {{"t", str("session_list_result")}, {"sessions", ...}});
//   VantraloomClient client(server.profile(ConnectionMode::direct), &listener);
//   client.connect();
//   TestRelayConnection* peer = server.waitForConnection();
//   ASSERT_TRUE(peer && peer->waitForHello());
//   peer->sendPTYOutput(7, "hi");                                // the server speaks when told
//   auto input = peer->waitForFrame(TestRelayConnection::Frame::Kind::ptyInput);
//
// Relay profiles work the same way: server.profile(ConnectionMode::relay, "/r/" + 64 hex digits)
// is a hosted room (over wss, pinned to the server's certificate), and peer->header(
// "X-Vantraloom-Room-Key") shows what the client sent. RecordingClientListener (Support/) records
// what a client reports.
//
// Each connection gets an "auth_challenge" at once (unless told otherwise), checks the HMAC of
// "auth_response" against the secret, refuses a wrong one with an "error" ("authentication
// failed") and a close, and records "hello". Control messages are answered from a table of
// handlers by type (before authentication only "auth_response" is acted on); anything else is
// recorded and left unanswered. Everything received is kept, decoded, on the connection, along with
// the request path and headers of the opening handshake (hosted-room paths and the room-key header
// included). Misbehaviour is asked for on the connection: text messages, raw binary messages that
// are no frame, any close code, an abrupt end, or silence (no challenge, no answers).
class TestRelayConnection : public QObject {
    Q_OBJECT
public:
    // One received WebSocket message.
    struct Frame {
        enum class Kind { control, ptyInput, ptyOutput, resize, text, undecodable };
        Kind kind = Kind::undecodable;
        vl::MessagePackValue::Map fields; // control
        int sid = 0;                      // PTY frames, resize
        int cols = 0;                     // resize
        int rows = 0;                     // resize
        QByteArray data;                  // PTY payload; the raw message when undecodable
        QString text;                     // text message

        // The control type ("t"); empty for other kinds.
        QString type() const;
    };

    // The opening handshake as the client sent it.
    QString path() const { return m_path; }
    // The value of the first header with this name (any letter case); absent when not sent.
    std::optional<QByteArray> header(const QByteArray& name) const;
    const QList<QPair<QByteArray, QByteArray>>& headers() const { return m_headers; }

    // The nonce of the challenge sent on this connection (empty when none was sent).
    QString nonce() const { return m_nonce; }
    // A correct "auth_response" has arrived.
    bool isAuthenticated() const { return m_authenticated; }
    // The first "hello", when one has arrived.
    std::optional<vl::MessagePackValue::Map> hello() const;
    bool waitForHello(int timeoutMs = 15000);

    const std::vector<Frame>& received() const { return m_received; }
    // Received control maps, of one type or (empty type) all of them, in arrival order.
    QList<vl::MessagePackValue::Map> controls(const QString& type = {}) const;
    // Waits for the `occurrence`-th control of `type` (1 = the first) and returns it.
    std::optional<vl::MessagePackValue::Map> waitForControl(const QString& type, int occurrence = 1,
                                                            int timeoutMs = 15000);
    // Waits for the `occurrence`-th frame of `kind`.
    std::optional<Frame> waitForFrame(Frame::Kind kind, int occurrence = 1, int timeoutMs = 15000);

    // Speaking to the client.
    void sendChallenge(const vl::MessagePackValue::Map& challenge);
    void sendControl(const vl::MessagePackValue::Map& fields);
    void sendPTYOutput(int sid, const QByteArray& data);
    // Any bytes as one binary message (a malformed frame, for example).
    void sendBinary(const QByteArray& message);
    void sendText(const QString& text);
    // A close frame with any code, then the end of the connection.
    void close(int code = 1000, const QString& reason = {});
    // Ends the TCP connection without a close frame.
    void abort();

    bool isConnected() const;
    bool waitForDisconnected(int timeoutMs = 15000);
    // The close code of the client's close frame when the client closed first (1005 for a close
    // frame without a code); 1006 when the connection ended without one, or the server closed first.
    // Absent while the connection lasts.
    std::optional<int> clientCloseCode() const { return m_clientCloseCode; }
    // The reason of that close frame.
    QString clientCloseReason() const { return m_clientCloseReason; }

private:
    friend class TestRelayServer;
    TestRelayConnection(TestRelayServer* server, QWebSocket* socket);

    void binaryReceived(const QByteArray& message);
    void controlReceived(const vl::MessagePackValue::Map& fields);
    void checkAuthResponse(const vl::MessagePackValue::Map& fields);

    TestRelayServer* m_server;
    QPointer<QWebSocket> m_socket;
    QString m_path;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    QString m_nonce;
    bool m_authenticated = false;
    std::vector<Frame> m_received;
    bool m_serverClosed = false;
    std::optional<int> m_clientCloseCode;
    QString m_clientCloseReason;
};

class TestRelayServer : public QObject {
    Q_OBJECT
public:
    enum class Security { plain, tls };
    // Called for a received control message of the type it is registered for.
    using Handler =
        std::function<void(TestRelayConnection& connection, const vl::MessagePackValue::Map& request)>;

    // Listens on an ephemeral port of 127.0.0.1; in tls mode with a fresh self-signed certificate.
    explicit TestRelayServer(Security security = Security::plain, QObject* parent = nullptr);
    ~TestRelayServer() override;

    // Check before use; errorText() says why not.
    bool isListening() const;
    QString errorText() const { return m_error; }

    quint16 port() const;
    // "ws://127.0.0.1:<port><path>" (wss in tls mode).
    QString url(const QString& path = QStringLiteral("/")) const;
    // The server's certificate in tls mode.
    const TestCertificate& certificate() const { return m_certificate; }

    // A profile that reaches this server: URL with `path`, the server's secret, in tls mode the
    // certificate's SHA-256 as pin. Change its fields for other cases.
    vl::ConnectionSettings profile(vl::ConnectionMode mode, const QString& path = QStringLiteral("/")) const;

    // The handshake. The secret is the shared password the HMAC is checked against (empty: the empty
    // "mac" is the right one). The default challenge is {"t": "auth_challenge", "nonce": <fresh
    // random text>, "required": <secret is not empty>}.
    void setSecret(const QString& secret) { m_secret = secret; }
    QString secret() const { return m_secret; }
    // Overrides "required" of the default challenge; nothing leaves the key out.
    void setChallengeRequired(std::optional<bool> required) {
        m_requiredOverridden = true;
        m_required = required;
    }
    // An exact challenge map for every new connection (its "nonce", when a string, is the one checked).
    void setChallenge(vl::MessagePackValue::Map challenge) { m_challenge = std::move(challenge); }
    // false: new connections get no challenge at all (a silent server).
    void setSendsChallenge(bool sends) { m_sendsChallenge = sends; }
    // The close code that follows the refusal of a wrong "auth_response".
    void setRefusalCloseCode(int code) { m_refusalCloseCode = code; }

    // The scripted table: `handler` runs for every authenticated control message of `type`.
    void on(const QString& type, Handler handler);
    // Answers every `type` request with `reply`, copying the request's "requestId" into it when the
    // reply has none.
    void answer(const QString& type, const vl::MessagePackValue::Map& reply);

    int connectionCount() const { return int(m_connections.size()); }
    // The connection with this index in accepting order (0 = the first), or nullptr.
    TestRelayConnection* connection(int index) const;
    // The next connection not yet returned by this call, accepted in time; nullptr otherwise.
    TestRelayConnection* waitForConnection(int timeoutMs = 15000);

    // The lower-case hex HMAC-SHA256 the server expects, computed on its own.
    static QString expectedMac(const QString& secret, const QString& nonce);
    // Shorthands for building maps.
    static vl::MessagePackValue str(const QString& text) { return vl::MessagePackValue::fromString(text); }
    static vl::MessagePackValue integer(qint64 value) { return vl::MessagePackValue::fromInt(value); }
    static vl::MessagePackValue boolean(bool value) { return vl::MessagePackValue::fromBool(value); }

private:
    friend class TestRelayConnection;
    void accept();
    vl::MessagePackValue::Map challenge() const;

    Security m_security;
    TestCertificate m_certificate;
    QWebSocketServer* m_server = nullptr;
    QString m_error;
    QString m_secret;
    bool m_requiredOverridden = false;
    std::optional<bool> m_required;
    std::optional<vl::MessagePackValue::Map> m_challenge;
    bool m_sendsChallenge = true;
    int m_refusalCloseCode = 1008;
    QMap<QString, Handler> m_handlers;
    std::vector<TestRelayConnection*> m_connections;
    int m_handedOut = 0;
};

} // namespace vltest
