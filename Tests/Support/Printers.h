#pragma once

// Readable GoogleTest failure output for Qt strings and wire values.
#include "Shared/codec/MessagePackValue.h"

#include <QByteArray>
#include <QString>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QByteArray& bytes, std::ostream* out) {
    *out << "0x[" << bytes.toHex(' ').toStdString() << ']';
}

namespace vl {

inline void PrintTo(const MessagePackValue& value, std::ostream* out) {
    switch (value.kind()) {
    case MessagePackValue::Kind::Bool:
        *out << (*value.asBool() ? "true" : "false");
        return;
    case MessagePackValue::Kind::Int:
        *out << "int(" << *value.asInt() << ')';
        return;
    case MessagePackValue::Kind::UInt:
        *out << "uint(" << *value.asUInt() << ')';
        return;
    case MessagePackValue::Kind::Double:
        *out << "double(" << *value.asDouble() << ')';
        return;
    case MessagePackValue::Kind::String:
        ::PrintTo(*value.asString(), out);
        return;
    case MessagePackValue::Kind::Binary:
        ::PrintTo(*value.asBinary(), out);
        return;
    case MessagePackValue::Kind::Array: {
        *out << '[';
        const char* separator = "";
        for (const MessagePackValue& element : *value.asArray()) {
            *out << separator;
            PrintTo(element, out);
            separator = ", ";
        }
        *out << ']';
        return;
    }
    case MessagePackValue::Kind::Map: {
        *out << '{';
        const char* separator = "";
        for (auto it = value.asMap()->cbegin(); it != value.asMap()->cend(); ++it) {
            *out << separator;
            ::PrintTo(it.key(), out);
            *out << ": ";
            PrintTo(it.value(), out);
            separator = ", ";
        }
        *out << '}';
        return;
    }
    case MessagePackValue::Kind::Null:
        *out << "null";
        return;
    }
}

} // namespace vl
