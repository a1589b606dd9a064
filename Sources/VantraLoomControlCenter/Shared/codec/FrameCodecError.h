#pragma once

#include "platform/Error.h"

#include <QtGlobal>

namespace vl {

// Why a received message is not a frame. MessagePack errors of a control frame are thrown as
// MessagePackError instead.
class FrameCodecError : public Error {
public:
    enum class Kind { unknownType, emptyFrame, shortFrame, missingControlType };

    static FrameCodecError unknownType(quint8 type);
    static FrameCodecError emptyFrame();
    static FrameCodecError shortFrame();
    static FrameCodecError missingControlType();

    Kind kind() const { return m_kind; }
    // The type byte of an unknownType error, 0 for the other kinds.
    quint8 type() const { return m_type; }

private:
    FrameCodecError(Kind kind, QString description, quint8 type = 0);

    Kind m_kind;
    quint8 m_type;
};

} // namespace vl
