#include "Shared/MessagePackError.h"

namespace vl {

MessagePackError::MessagePackError(Kind kind, QString description, quint8 formatByte)
    : Error(std::move(description)), m_kind(kind), m_formatByte(formatByte) {}

MessagePackError MessagePackError::unsupportedType(quint8 formatByte) {
    return MessagePackError(
        Kind::UnsupportedType,
        QStringLiteral("Unsupported MessagePack type 0x%1").arg(formatByte, 2, 16, QChar(u'0')), formatByte);
}

MessagePackError MessagePackError::unexpectedEnd() {
    return MessagePackError(Kind::UnexpectedEnd, QStringLiteral("MessagePack ended unexpectedly"));
}

MessagePackError MessagePackError::invalidUTF8() {
    return MessagePackError(Kind::InvalidUTF8, QStringLiteral("MessagePack string is not UTF-8"));
}

MessagePackError MessagePackError::invalidMapKey() {
    return MessagePackError(Kind::InvalidMapKey, QStringLiteral("MessagePack map key is not a string"));
}

MessagePackError MessagePackError::lengthOverflow() {
    return MessagePackError(Kind::LengthOverflow, QStringLiteral("MessagePack value is too large"));
}

MessagePackError MessagePackError::trailingBytes() {
    return MessagePackError(Kind::TrailingBytes, QStringLiteral("MessagePack contains trailing bytes"));
}

MessagePackError MessagePackError::nestingTooDeep() {
    return MessagePackError(Kind::NestingTooDeep, QStringLiteral("MessagePack nesting is too deep"));
}

} // namespace vl
