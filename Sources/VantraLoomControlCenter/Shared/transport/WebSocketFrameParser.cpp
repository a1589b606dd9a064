#include "Shared/transport/WebSocketFrameParser.h"

#include <QStringDecoder>

namespace vl {

WebSocketFrameParser::WebSocketFrameParser(qint64 maximumMessageSize)
    : m_maximumMessageSize(maximumMessageSize) {}

void WebSocketFrameParser::append(QByteArrayView bytes) {
    if (m_failure) {
        return;
    }
    // The consumed prefix goes only when more bytes come, so a burst of small frames is parsed
    // without moving the buffer once per frame.
    if (m_cursor > 0) {
        m_inbound.remove(0, m_cursor);
        m_cursor = 0;
    }
    m_inbound.append(bytes);
}

std::optional<WebSocketFrameParser::Item> WebSocketFrameParser::fail(Failure failure) {
    m_failure = failure;
    m_inbound.clear();
    m_cursor = 0;
    m_fragment.clear();
    m_fragmentOpcode.reset();
    Item item;
    item.kind = Item::Kind::failure;
    item.failure = failure;
    return item;
}

std::optional<WebSocketFrameParser::Item> WebSocketFrameParser::next() {
    for (;;) {
        if (m_failure) {
            Item item;
            item.failure = *m_failure;
            return item;
        }
        const qsizetype available = m_inbound.size() - m_cursor;
        if (available < 2) {
            return std::nullopt;
        }
        const auto* b = reinterpret_cast<const unsigned char*>(m_inbound.constData() + m_cursor);
        const bool fin = b[0] & 0x80;
        const auto opcode = static_cast<quint8>(b[0] & 0x0F);
        if ((b[0] & 0x70) != 0 || (b[1] & 0x80) != 0) {
            return fail(Failure::protocolViolation);
        }
        quint64 length = b[1] & 0x7F;
        qsizetype header = 2;
        if (length == 127) {
            if (available < 10) {
                return std::nullopt;
            }
            length = 0;
            for (int i = 2; i < 10; ++i) {
                length = (length << 8) | b[i];
            }
            header = 10;
        } else if (length == 126) {
            if (available < 4) {
                return std::nullopt;
            }
            length = (quint64(b[2]) << 8) | b[3];
            header = 4;
        }
        const bool control = opcode >= 0x8;
        if (control && (!fin || length > quint64(WebSocketProtocol::maximumControlPayload))) {
            return fail(Failure::protocolViolation);
        }
        if (!control) {
            // Decided from the header alone, before the payload is buffered. Compared without
            // adding, so a 64-bit length near its maximum cannot wrap.
            const auto limit = static_cast<quint64>(m_maximumMessageSize);
            const auto collected = static_cast<quint64>(m_fragment.size());
            if (length > limit || collected > limit - length) {
                return fail(Failure::messageTooLarge);
            }
        }
        if (static_cast<quint64>(available - header) < length) {
            return std::nullopt;
        }
        const QByteArrayView payload(m_inbound.constData() + m_cursor + header,
                                     static_cast<qsizetype>(length));
        m_cursor += header + static_cast<qsizetype>(length);

        Item item;
        switch (opcode) {
        case WebSocketProtocol::text:
        case WebSocketProtocol::binary:
            if (m_fragmentOpcode) {
                return fail(Failure::protocolViolation);
            }
            if (!fin) {
                m_fragmentOpcode = static_cast<WebSocketProtocol::Opcode>(opcode);
                m_fragment = payload.toByteArray();
                continue;
            }
            item.opcode = static_cast<WebSocketProtocol::Opcode>(opcode);
            item.data = payload.toByteArray();
            break;
        case WebSocketProtocol::continuation:
            if (!m_fragmentOpcode) {
                return fail(Failure::protocolViolation);
            }
            m_fragment.append(payload);
            if (!fin) {
                continue;
            }
            item.opcode = *m_fragmentOpcode;
            item.data = std::exchange(m_fragment, {});
            m_fragmentOpcode.reset();
            break;
        case WebSocketProtocol::close:
        case WebSocketProtocol::ping:
        case WebSocketProtocol::pong:
            item.kind = opcode == WebSocketProtocol::close  ? Item::Kind::close
                        : opcode == WebSocketProtocol::ping ? Item::Kind::ping
                                                            : Item::Kind::pong;
            item.opcode = static_cast<WebSocketProtocol::Opcode>(opcode);
            item.data = payload.toByteArray();
            return item;
        default:
            return fail(Failure::protocolViolation);
        }

        item.kind = Item::Kind::message;
        if (item.opcode == WebSocketProtocol::text) {
            // Decoded over the whole message, so a character split across fragments is fine.
            // A leading byte-order mark is text like any other character here.
            QStringDecoder decoder(QStringDecoder::Utf8,
                                   QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
            item.text = decoder.decode(item.data);
            if (decoder.hasError()) {
                return fail(Failure::invalidText);
            }
            item.data.clear();
        }
        return item;
    }
}

} // namespace vl
