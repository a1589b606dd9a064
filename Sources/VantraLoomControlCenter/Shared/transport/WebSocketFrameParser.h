#pragma once

#include "Shared/transport/WebSocketProtocol.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace vl {

// Incremental parser of the frames a server sends, reassembling fragmented messages. It is safe on
// any byte sequence: every length is checked against what is buffered before it is used, a data
// message over the limit is refused from its frame header before the payload has arrived, and the
// first violation makes the parser refuse everything after it.
class WebSocketFrameParser {
public:
    enum class Failure {
        // reserved bit, masked frame, unknown opcode, bad control frame, broken fragment sequence
        protocolViolation,
        // a data message (all fragments together) larger than the limit
        messageTooLarge,
        // a text message that is not UTF-8
        invalidText,
    };

    struct Item {
        enum class Kind { message, ping, pong, close, failure };
        Kind kind = Kind::failure;
        // message: text or binary; control frames: their own opcode
        WebSocketProtocol::Opcode opcode = WebSocketProtocol::binary;
        // binary messages and control payloads
        QByteArray data;
        // text messages
        QString text;
        Failure failure = Failure::protocolViolation;
    };

    explicit WebSocketFrameParser(qint64 maximumMessageSize = WebSocketProtocol::maximumMessageSize);

    void append(QByteArrayView bytes);
    // The next complete message or control frame, a failure, or nothing until more bytes arrive.
    // Control frames between fragments come out at once; the message stays in progress.
    std::optional<Item> next();

    bool failed() const { return m_failure.has_value(); }
    // Bytes received and not yet consumed by next().
    qsizetype bufferedBytes() const { return m_inbound.size() - m_cursor; }

private:
    std::optional<Item> fail(Failure failure);

    qint64 m_maximumMessageSize;
    QByteArray m_inbound;
    qsizetype m_cursor = 0;
    std::optional<WebSocketProtocol::Opcode> m_fragmentOpcode;
    QByteArray m_fragment;
    std::optional<Failure> m_failure;
};

} // namespace vl
