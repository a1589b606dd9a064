#pragma once

#include "Shared/transport/RelayWebSocket.h"
#include "Shared/transport/WebSocketFrameParser.h"

#include <chrono>
#include <map>
#include <memory>

class QObject;

namespace vl {

// The receiving half of an RFC 6455 client session that both WebSocket transports share (the plain
// TCP one and the TLS one): frames reassembled into messages, at most one received message held
// until receive() takes it, pings matched to their pongs by an 8-byte identifier. The transport
// owns the connection: it feeds the bytes in, writes every frame, answers pings and close frames,
// and decides what a failure means and when the session has ended.
//
// Completions are delivered on the main queue, never from inside these calls.
class WebSocketSession {
public:
    using Message = RelayWebSocket::Message;

    struct Ping {
        quint64 id = 0;
        // The ping frame's payload: the identifier, big-endian.
        QByteArray payload;
    };

    explicit WebSocketSession(qint64 maximumMessageSize = WebSocketProtocol::maximumMessageSize);
    ~WebSocketSession();

    void append(QByteArrayView bytes) { m_parser.append(bytes); }
    // A message waits for receive(): the transport reads nothing meanwhile, so a slow owner slows
    // the server down through TCP.
    bool holdsMessage() const { return m_message.has_value(); }

    // Hands a held message to a waiting receive() and takes frames until one needs the transport: a
    // ping (answered with a pong carrying its data), a close frame or a failure. Nothing while more
    // bytes or a receive() are needed.
    std::optional<WebSocketFrameParser::Item> next();

    // Keeps the handler for the next message. While one is kept already, the new one fails at once
    // (cannotParseResponse) and the result is false.
    bool receive(RelayWebSocket::ReceiveHandler handler);

    // Registers a ping whose handler is answered exactly once: by its pong, failPing(), the
    // deadline (timedOut) or end(), whichever comes first. `context` bounds the deadline's timer.
    Ping ping(RelayWebSocket::CompletionHandler handler, std::chrono::milliseconds timeout, QObject* context);
    void failPing(quint64 id, const PlatformError& error);

    // Fails the waiting receive() and every ping still waiting for its pong with `error`.
    void end(const PlatformError& error);

    // The one frame that carries an outgoing message.
    static QByteArray messageFrame(const Message& message);
    // Calls `handler`, when there is one, with `error` later on the main queue.
    static void complete(RelayWebSocket::CompletionHandler handler, std::optional<PlatformError> error);

private:
    struct Finisher;

    WebSocketFrameParser m_parser;
    std::optional<Message> m_message;
    RelayWebSocket::ReceiveHandler m_pendingRead;
    std::map<quint64, std::shared_ptr<Finisher>> m_pongs;
    quint64 m_pings = 0;
};

} // namespace vl
