#pragma once

#include "Shared/transport/DirectRelayWebSocket.h"
#include "Shared/transport/DirectSocketError.h"
#include "Shared/transport/DirectTCPStream.h"
#include "Shared/transport/WebSocketSession.h"

#include <QElapsedTimer>
#include <QObject>
#include <QUrl>

#include <atomic>
#include <chrono>

class QTimer;

namespace vl {

// Our own client side of RFC 6455 over a plain TCP connection, for "ws" URLs of LAN Hosts. Every
// outgoing frame is one masked frame; incoming frames are reassembled into messages of at most
// 2 MiB; pings are answered, pongs matched to their ping by an 8-byte identifier, a close frame is
// echoed and reported. At most one received message is held: while it waits for receive() the
// socket is not read, so a slow owner slows the peer down through TCP itself.
//
// Everything runs on the thread the object lives on (the main thread); every completion and
// callback reaches the owner asynchronously on the main thread. Every failure ends the connection
// and is reported as a URL error carrying the stage in which it happened (DirectSocketError).
class SocketWebSocket final : public QObject, public DirectRelayWebSocket {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultPongTimeout{10000};

    // `timeoutSeconds` bounds resolving, connecting and the upgrade together.
    // `url` as written: the upgrade request names its path and host exactly so.
    SocketWebSocket(const QString& url, double timeoutSeconds, QObject* parent = nullptr);
    SocketWebSocket(const QUrl& url, double timeoutSeconds, QObject* parent = nullptr);
    ~SocketWebSocket() override;

    State state() const override { return m_taskState.load(); }
    void resume() override;
    // Sends a close frame with the code when the WebSocket is open (a code that may not be sent
    // becomes 1000; the reason is not sent), then ends with the cancelled error at once.
    void cancel(int closeCode, const QByteArray& reason = {}) override;
    void receive(ReceiveHandler completionHandler) override;
    void send(Message message, CompletionHandler completionHandler) override;
    void sendPing(CompletionHandler pongReceiveHandler) override;

    // How long a ping waits for its pong.
    void setPongTimeout(std::chrono::milliseconds timeout) { m_pongTimeout = timeout; }

private:
    using Stage = DirectSocketError::Stage;

    void expire();
    void stop(const PlatformError& error);
    void received(const QByteArray& bytes);
    void opened(std::optional<DirectTCPStream::OpenFailure> failure);
    void streamEnded(std::optional<PlatformError> error);
    void upgrade();
    void process();
    void handle(WebSocketFrameParser::Item item);
    void peerClosed(const QByteArray& payload);
    // Fails the connection with a close frame carrying `code` first, as RFC 6455 asks.
    void failWithClose(int code, const PlatformError& error);
    void writeFrame(WebSocketProtocol::Opcode opcode, QByteArrayView payload);
    void event(const QString& name, EventFields fields);
    QString elapsedMs() const;

    QUrl m_url;
    QString m_urlText;
    std::chrono::milliseconds m_timeoutInterval;
    std::chrono::milliseconds m_pongTimeout = defaultPongTimeout;
    DirectTCPStream* m_stream;
    std::atomic<State> m_taskState{State::suspended};
    Stage m_stage = Stage::connect;
    QElapsedTimer m_started;
    QByteArray m_key;
    QByteArray m_head;
    WebSocketSession m_session;
    QTimer* m_timeout = nullptr;
    bool m_stopped = false;
    PlatformError m_terminalError;
};

} // namespace vl
