#include "Shared/codec/FrameCodecError.h"

namespace vl {

FrameCodecError::FrameCodecError(Kind kind, QString description, quint8 type)
    : Error(std::move(description)), m_kind(kind), m_type(type) {}

FrameCodecError FrameCodecError::unknownType(quint8 type) {
    return FrameCodecError(Kind::unknownType, QStringLiteral("Unknown Vantraloom frame type %1").arg(type),
                           type);
}

FrameCodecError FrameCodecError::emptyFrame() {
    return FrameCodecError(Kind::emptyFrame, QStringLiteral("Empty Vantraloom frame"));
}

FrameCodecError FrameCodecError::shortFrame() {
    return FrameCodecError(Kind::shortFrame, QStringLiteral("Short Vantraloom frame"));
}

FrameCodecError FrameCodecError::missingControlType() {
    return FrameCodecError(Kind::missingControlType, QStringLiteral("Control frame has no type"));
}

} // namespace vl
