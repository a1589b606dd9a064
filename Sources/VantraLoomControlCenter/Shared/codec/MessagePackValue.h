#pragma once

#include "Shared/codec/MessagePackMap.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <variant>

namespace vl {

// One MessagePack value as the wire protocol uses it. Signed and unsigned integers are distinct
// kinds (a small non-negative number arrives as unsigned), so equality tells them apart; readers
// that want "a number that is an integer" use intValue().
class MessagePackValue {
public:
    using Array = QList<MessagePackValue>;
    using Map = MessagePackMap<MessagePackValue>;
    struct Null {
        bool operator==(const Null&) const = default;
    };

    // In the order in which the cases are matched.
    enum class Kind { Bool, Int, UInt, Double, String, Binary, Array, Map, Null };

    MessagePackValue() : m_value(Null{}) {}

    static MessagePackValue fromBool(bool value) { return MessagePackValue(std::in_place_index<0>, value); }
    static MessagePackValue fromInt(qint64 value) { return MessagePackValue(std::in_place_index<1>, value); }
    static MessagePackValue fromUInt(quint64 value) {
        return MessagePackValue(std::in_place_index<2>, value);
    }
    static MessagePackValue fromDouble(double value) {
        return MessagePackValue(std::in_place_index<3>, value);
    }
    static MessagePackValue fromString(QString value) {
        return MessagePackValue(std::in_place_index<4>, std::move(value));
    }
    static MessagePackValue fromBinary(QByteArray value) {
        return MessagePackValue(std::in_place_index<5>, std::move(value));
    }
    static MessagePackValue fromArray(Array value) {
        return MessagePackValue(std::in_place_index<6>, std::move(value));
    }
    static MessagePackValue fromMap(Map value) {
        return MessagePackValue(std::in_place_index<7>, std::move(value));
    }
    static MessagePackValue null() { return MessagePackValue(); }

    Kind kind() const { return static_cast<Kind>(m_value.index()); }
    bool isNull() const { return kind() == Kind::Null; }

    // The payload when the value is of that kind, else nullptr.
    const bool* asBool() const { return std::get_if<0>(&m_value); }
    const qint64* asInt() const { return std::get_if<1>(&m_value); }
    const quint64* asUInt() const { return std::get_if<2>(&m_value); }
    const double* asDouble() const { return std::get_if<3>(&m_value); }
    const QString* asString() const { return std::get_if<4>(&m_value); }
    const QByteArray* asBinary() const { return std::get_if<5>(&m_value); }
    const Array* asArray() const { return std::get_if<6>(&m_value); }
    const Map* asMap() const { return std::get_if<7>(&m_value); }

    // The value as a signed 64-bit integer: an int as it is, a uint up to the signed maximum, a
    // double without fractional part inside the signed range; absent otherwise.
    std::optional<qint64> intValue() const;

    // The value as a double when it is an int, a uint or a double; absent otherwise.
    std::optional<double> numberValue() const;

    // Same kind and equal payloads; doubles compare numerically.
    bool operator==(const MessagePackValue& other) const { return m_value == other.m_value; }

private:
    using Storage = std::variant<bool, qint64, quint64, double, QString, QByteArray, Array, Map, Null>;
    // Builds the payload in place: a decoded message makes hundreds of values.
    template <size_t Index, typename Payload>
    MessagePackValue(std::in_place_index_t<Index> index, Payload&& payload)
        : m_value(index, std::forward<Payload>(payload)) {}

    Storage m_value;
};

} // namespace vl
