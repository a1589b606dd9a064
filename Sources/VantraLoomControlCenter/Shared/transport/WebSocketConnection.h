#pragma once

#include "Shared/transport/DirectTCPStream.h"
#include "Shared/transport/RelayWebSocket.h"
#include "Shared/transport/WebSocketSession.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QObject>
#include <QSslError>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <deque>

class QSslSocket;
class QTimer;

namespace vl {

// The RFC 6455 client over QSslSocket that the TLS transports share (DirectWebSocket for LAN
// Hosts, RelayWebSocketTask for relays): route (a proxy or none), TCP, TLS with the certificate pin
// checked on the leaf BEFORE a byte of the upgrade request is written, the upgrade, frames, one
// received message held at a time, pings matched to pongs, close frames. It implements the
// operations of RelayWebSocket; each transport forwards to it and decides what its errors are
// (errorFor) and what its owner hears (the hooks).
//
// Everything runs on the thread the object lives on (the main thread). Hooks run synchronously
// inside the connection's own processing; completions of receive, send and ping are delivered on
// the main queue.
class WebSocketConnection : public QObject {
    Q_OBJECT
public:
    using Message = RelayWebSocket::Message;
    using State = RelayWebSocket::State;

    // Why the connection ended (or why one send failed): each transport turns it into its error.
    struct Failure {
        enum class Kind {
            cancelled,         // the owner called cancel()
            timedOut,          // not open in time, or no progress while opening
            socket,            // a socket or proxy error before or after the open
            tls,               // the TLS handshake failed or the certificate was not trusted
            pinMismatch,       // the leaf certificate does not match the pin
            badResponse,       // the upgrade answer: no head within 16 KiB, not HTTP/1.x, or refused
            protocolViolation, // a frame no correct server sends
            messageTooLarge,   // a message over the limit
            invalidText,       // a text message that is not UTF-8
            peerClosed,        // the server sent a close frame
            invalidClose,      // the server sent a close frame no endpoint may send (reported as 1006)
            ended,             // the server closed the connection without a close frame
            sendAborted,       // a send still queued when the connection ended (that send only)
            route,             // the owner refused the route (routeCode says why)
            invalidRequest,    // an extra header cannot be written as one header line
        };
        Kind kind = Kind::cancelled;
        QAbstractSocket::SocketError socketError = QAbstractSocket::UnknownSocketError;
        // The errno that the socket error stands for, when there is one.
        int posixError = 0;
        QList<QSslError> tlsErrors;
        // The status of a parsed upgrade answer.
        std::optional<qint64> httpStatus;
        // The WebSocket had opened.
        bool wasOpen = false;
        int routeCode = 0;

        static Failure of(Kind kind, bool wasOpen = false) {
            Failure failure;
            failure.kind = kind;
            failure.wasOpen = wasOpen;
            return failure;
        }
    };

    struct Options {
        QUrl url; // ws or wss
        // The URL as written: the request target and the Host header are taken from it, escapes and
        // letter case as they stand (the url's encoded form when empty).
        QString urlText;
        // Checked against the leaf certificate of a wss connection when set; with a pin that matches
        // the leaf is accepted without any other trust evaluation. Without it the system's
        // certificate verification applies.
        std::optional<QString> pin;
        QNetworkProxy proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        // Headers after the standard ones of the upgrade request.
        QList<QPair<QByteArray, QByteArray>> extraHeaders;
        qint64 maximumMessageSize = WebSocketProtocol::maximumMessageSize;
        // From resume() to the accepted upgrade.
        std::chrono::milliseconds openTimeout{10000};
        // While opening: the longest time without progress (connected, encrypted, bytes received).
        std::optional<std::chrono::milliseconds> idleTimeout;
        std::chrono::milliseconds pongTimeout{10000};
        // cancel() sends a close frame with the given (sendable) code and the reason (at most 123
        // bytes); otherwise a plain 1000 without reason.
        bool cancelSendsCodeAndReason = false;
        // Sends and pings made before the open wait for it (and fail with the opening's error)
        // instead of failing at once.
        bool holdUntilOpen = false;
        // Extra certificate authorities to trust (tests); the system's are always trusted.
        QList<QSslCertificate> additionalCertificateAuthorities;
    };

    explicit WebSocketConnection(Options options, QObject* parent = nullptr);
    ~WebSocketConnection() override;

    // Set by the owning transport before resume().
    std::function<PlatformError(const Failure&)> errorFor;
    // The upgrade answer's head was parsed (before it is checked).
    std::function<void(qint64 status)> onResponseHead;
    std::function<void()> onOpen;
    // A close frame from the server: its code (1005 without one) and reason bytes. The failure of a
    // pending receive follows.
    std::function<void(int code, const QByteArray& reason)> onPeerClose;
    // Once, when the connection has ended for good, with the error every later call gets; before
    // any completion reports the end.
    std::function<void(const Failure&, const PlatformError&)> onStop;

    State state() const { return m_taskState.load(); }
    bool isOpen() const { return m_phase == Phase::open && !m_stopped; }
    bool usesProxy() const { return m_options.proxy.type() != QNetworkProxy::NoProxy; }
    qint64 elapsedMs() const { return m_started.elapsed(); }

    void resume();
    void cancel(int closeCode, const QByteArray& reason);
    // Ends the connection with `failure` unless it has ended already.
    void fail(const Failure& failure);
    void receive(RelayWebSocket::ReceiveHandler handler);
    void send(Message message, RelayWebSocket::CompletionHandler handler);
    void sendPing(RelayWebSocket::CompletionHandler handler);

private:
    enum class Phase { idle, connecting, securing, upgrading, open };
    struct PendingWrite {
        qint64 end = 0;
        RelayWebSocket::CompletionHandler handler;
    };
    // A send (with its message) or a ping (without) made before the open.
    struct HeldOperation {
        std::optional<Message> message;
        RelayWebSocket::CompletionHandler handler;
    };

    void progressed();
    void streamOpened(std::optional<DirectTCPStream::OpenFailure> failure);
    void connected();
    void encrypted();
    void sendRequest();
    void readyRead();
    void upgrade();
    void process();
    void handle(WebSocketFrameParser::Item item);
    void bytesWritten(qint64 count);
    void socketError(QAbstractSocket::SocketError error);
    void disconnected();
    void writeFrame(WebSocketProtocol::Opcode opcode, QByteArrayView payload);
    // Fails the connection as RFC 6455 asks: a close frame with `code` first, while the socket can
    // still carry one.
    void failWithClose(int code, const Failure& failure);
    bool isEnding() const { return m_stopped || m_ended.has_value(); }
    PlatformError abortedSendError(bool wasOpen) const;
    // True when a message (or, without one, a ping) may be written now. Otherwise it was held
    // until the connection opens or its handler was completed with the reason it cannot be sent.
    bool admitWrite(std::optional<Message>& message, RelayWebSocket::CompletionHandler& handler);
    void stop(const Failure& failure);

    Options m_options;
    QSslSocket* m_socket;
    // Opens the TCP connection when there is no proxy, so a refused or unroutable connection
    // reports its errno; the socket above then runs over it.
    DirectTCPStream* m_stream = nullptr;
    QTimer* m_openTimer;
    QTimer* m_idleTimer;
    std::atomic<State> m_taskState{State::suspended};
    Phase m_phase = Phase::idle;
    QElapsedTimer m_started;
    QByteArray m_key;
    QByteArray m_head;
    WebSocketSession m_session;
    qint64 m_queuedBytes = 0;
    qint64 m_writtenBytes = 0;
    std::deque<PendingWrite> m_writes;
    std::deque<HeldOperation> m_held;
    // The server ended the stream: set while complete frames it sent before still wait for the
    // owner; the connection ends with it once they are out.
    std::optional<Failure> m_ended;
    bool m_closeSent = false;
    QList<QSslError> m_tlsErrors;
    bool m_stopped = false;
    PlatformError m_terminalError;
};

} // namespace vl
