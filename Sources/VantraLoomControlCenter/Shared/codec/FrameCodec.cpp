#include "Shared/codec/FrameCodec.h"

#include "Shared/codec/MessagePack.h"

#include <algorithm>

namespace vl {

namespace {

int readUInt16(QByteArrayView data, qsizetype position) {
    return (int(quint8(data[position])) << 8) | int(quint8(data[position + 1]));
}

} // namespace

QByteArray FrameCodec::control(const MessagePackValue::Map& fields) {
    MessagePack::Encoder encoder(QByteArray(1, char(controlType)));
    encoder.writeMap(fields);
    return std::move(encoder).output();
}

QByteArray FrameCodec::ptyInput(qint64 sid, QByteArrayView data) {
    QByteArray frame;
    frame.reserve(3 + data.size());
    frame.append(char(ptyInputType));
    appendUInt16(sid, frame);
    frame.append(data);
    return frame;
}

QByteArray FrameCodec::resize(qint64 sid, qint64 cols, qint64 rows) {
    QByteArray frame;
    frame.reserve(7);
    frame.append(char(resizeType));
    appendUInt16(sid, frame);
    appendUInt16(cols, frame);
    appendUInt16(rows, frame);
    return frame;
}

void FrameCodec::appendUInt16(qint64 value, QByteArray& data) {
    const quint16 clamped = quint16(std::clamp<qint64>(value, 0, 65535));
    data.append(char(clamped >> 8));
    data.append(char(clamped & 0xff));
}

IncomingFrame FrameCodec::decode(QByteArrayView data) {
    if (data.isEmpty()) {
        throw FrameCodecError::emptyFrame();
    }
    const quint8 type = quint8(data[0]);
    switch (type) {
    case controlType: {
        MessagePackValue::Map fields = MessagePack::decodeMap(data.sliced(1));
        const auto t = fields.constFind(QStringLiteral("t"));
        if (t == fields.cend() || !t->asString() || t->asString()->isEmpty()) {
            throw FrameCodecError::missingControlType();
        }
        return IncomingFrame(IncomingFrame::Control{std::move(fields)});
    }
    case ptyOutputType:
    case ptyInputType: {
        if (data.size() < 3) {
            throw FrameCodecError::shortFrame();
        }
        const int sid = readUInt16(data, 1);
        // The payload's one copy: the frame buffer belongs to the transport.
        QByteArray payload(data.data() + 3, data.size() - 3);
        if (type == ptyOutputType) {
            return IncomingFrame(IncomingFrame::PtyOutput{sid, std::move(payload)});
        }
        return IncomingFrame(IncomingFrame::PtyInput{sid, std::move(payload)});
    }
    case resizeType:
        if (data.size() < 7) {
            throw FrameCodecError::shortFrame();
        }
        return IncomingFrame(
            IncomingFrame::Resize{readUInt16(data, 1), readUInt16(data, 3), readUInt16(data, 5)});
    default:
        throw FrameCodecError::unknownType(type);
    }
}

} // namespace vl
