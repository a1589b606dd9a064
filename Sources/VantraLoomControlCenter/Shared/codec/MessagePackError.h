#pragma once

#include "platform/Error.h"

#include <QtGlobal>

namespace vl {

// Why encoding or decoding MessagePack failed. The texts are the protocol's own and reach the
// user as part of "Protocol error: …".
class MessagePackError : public Error {
public:
    enum class Kind {
        unsupportedType,
        unexpectedEnd,
        invalidUTF8,
        invalidMapKey,
        lengthOverflow,
        trailingBytes,
        // Ours: arrays and maps nested deeper than MessagePack::maximumDepth.
        nestingTooDeep,
    };

    static MessagePackError unsupportedType(quint8 formatByte);
    static MessagePackError unexpectedEnd();
    static MessagePackError invalidUTF8();
    static MessagePackError invalidMapKey();
    static MessagePackError lengthOverflow();
    static MessagePackError trailingBytes();
    static MessagePackError nestingTooDeep();

    Kind kind() const { return m_kind; }
    // The format byte of an unsupportedType error, 0 for the other kinds.
    quint8 formatByte() const { return m_formatByte; }

private:
    MessagePackError(Kind kind, QString description, quint8 formatByte = 0);

    Kind m_kind;
    quint8 m_formatByte;
};

} // namespace vl
