#pragma once

#include "Shared/codec/FrameCodecError.h"
#include "Shared/codec/IncomingFrame.h"
#include "Shared/codec/MessagePackValue.h"

#include <QByteArray>
#include <QByteArrayView>

namespace vl {

// Builds and parses the frames of the wire protocol. Byte 0 is the frame type; multi-byte
// integers are unsigned 16-bit big-endian; the WebSocket message delimits the frame.
class FrameCodec {
public:
    static constexpr quint8 controlType = 0x00;
    static constexpr quint8 ptyOutputType = 0x01;
    static constexpr quint8 ptyInputType = 0x02;
    static constexpr quint8 resizeType = 0x03;

    // 0x00 followed by the MessagePack encoding of `fields` as one map, unchanged ("t" is neither
    // added nor checked). Throws MessagePackError (lengthOverflow).
    static QByteArray control(const MessagePackValue::Map& fields);

    // 0x02, the session id, then `data` unchanged.
    static QByteArray ptyInput(qint64 sid, QByteArrayView data);

    // 0x03, then the session id, columns and rows, each written unchanged (clamped to 16 bits).
    static QByteArray resize(qint64 sid, qint64 cols, qint64 rows);

    // Appends `value` clamped to 0...65535, high byte first: an id past 65535 is sent as 65535,
    // never wrapped.
    static void appendUInt16(qint64 value, QByteArray& data);

    // Parses one whole message. Throws FrameCodecError, or MessagePackError for a control map that
    // does not decode. Positions count from the start of `data`, which may view a larger buffer.
    static IncomingFrame decode(QByteArrayView data);
};

} // namespace vl
