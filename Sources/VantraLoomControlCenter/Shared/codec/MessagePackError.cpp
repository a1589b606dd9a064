#include "Shared/codec/MessagePackError.h"

namespace vl {

MessagePackError::MessagePackError(Kind kind, QString description, quint8 formatByte)
    : Error(std::move(description)), m_kind(kind), m_formatByte(formatByte) {}

MessagePackError MessagePackError::unsupportedType(quint8 formatByte) {
    return MessagePackError(
        Kind::unsupportedType,
        QStringLiteral("Unsupported MessagePack type 0x%1").arg(formatByte, 2, 16, QChar(u'0')), formatByte);
}

MessagePackError MessagePackError::unexpectedEnd() {
    return MessagePackError(Kind::unexpectedEnd, QStringLiteral("MessagePack ended unexpectedly"));
}

MessagePackError MessagePackError::invalidUTF8() {
    return MessagePackError(Kind::invalidUTF8, QStringLiteral("MessagePack string is not UTF-8"));
}

MessagePackError MessagePackError::invalidMapKey() {
    return MessagePackError(Kind::invalidMapKey, QStringLiteral("MessagePack map key is not a string"));
}

MessagePackError MessagePackError::lengthOverflow() {
    return MessagePackError(Kind::lengthOverflow, QStringLiteral("MessagePack value is too large"));
}

MessagePackError MessagePackError::trailingBytes() {
    return MessagePackError(Kind::trailingBytes, QStringLiteral("MessagePack contains trailing bytes"));
}

MessagePackError MessagePackError::nestingTooDeep() {
    return MessagePackError(Kind::nestingTooDeep, QStringLiteral("MessagePack nesting is too deep"));
}

} // namespace vl
