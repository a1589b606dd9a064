#pragma once

#include "platform/PlatformError.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <variant>

namespace vl {

// The transport interface through which the relay client drives every WebSocket: the relay
// transport, the plain-TCP client and the TLS client for LAN Hosts.
//
// What the client relies on from every transport:
// - state() is running from resume() until the transport has ended, completed afterwards; the
//   client sends only while it is running. A send accepted before the WebSocket is open fails
//   through its completion.
// - Each receive() is answered exactly once; the client asks again only after handling the
//   previous answer, so at most one receive is outstanding.
// - Messages of up to 2 MiB (2097152 bytes) are accepted in both directions.
// - After cancel() a transport may still call back; the client ignores callbacks from any
//   transport that is not its current one, by object identity.
// - Completions and callbacks are never called synchronously from inside these operations.
// All operations are called on the thread the transport lives on (the main thread).
class RelayWebSocket {
public:
    // Values as the platform's task states: a transport is suspended until resume(), running
    // until it has ended, completed afterwards. canceling is never reported.
    enum class State { running = 0, suspended = 1, canceling = 2, completed = 3 };

    // A binary message (QByteArray) or a text message (QString).
    using Message = std::variant<QByteArray, QString>;
    // The next message, or the error that ended the transport.
    using ReceiveResult = std::variant<Message, PlatformError>;
    using ReceiveHandler = std::function<void(ReceiveResult)>;
    // No error on success.
    using CompletionHandler = std::function<void(std::optional<PlatformError>)>;

    virtual ~RelayWebSocket();

    virtual State state() const = 0;
    // Starts connecting; only the first call has an effect.
    virtual void resume() = 0;
    // Closes with an RFC 6455 close code (1000 normal closure, 1002 protocol error, ...) and
    // optional reason bytes; how much of them reaches the peer is the transport's affair.
    virtual void cancel(int closeCode, const QByteArray& reason = {}) = 0;
    virtual void receive(ReceiveHandler completionHandler) = 0;
    virtual void send(Message message, CompletionHandler completionHandler) = 0;
    // The handler gets no error when the pong arrives.
    virtual void sendPing(CompletionHandler pongReceiveHandler) = 0;
};

} // namespace vl
