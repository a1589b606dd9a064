#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <optional>

namespace vl {

struct JsonWriterOptions {
    // Object keys in ascending order of their Unicode code points, at every depth. Without it
    // keys come in the object's own order.
    bool sortedKeys = false;
    // Two-space indentation, one member or element per line, " : " between key and value.
    // Without it the text is compact: no white space at all.
    bool prettyPrinted = false;
};

// Writes JSON text byte for byte the way the companion tool, relays and stored keys expect it:
// strings escape the quotation mark, the backslash and control characters and write every "/"
// as "\/"; characters outside ASCII are written raw as UTF-8; integral numbers carry no
// fraction. QJsonDocument differs on "/" and on number forms, so nothing byte-sensitive uses it.
class JsonWriter {
public:
    using Options = JsonWriterOptions;

    // Nothing when the value holds a number that JSON cannot express (NaN or an infinity).
    static std::optional<QByteArray> write(const QJsonValue& value, Options options = Options{});
    static std::optional<QByteArray> write(const QJsonObject& object, Options options = Options{}) {
        return write(QJsonValue(object), options);
    }
    static std::optional<QByteArray> write(const QJsonArray& array, Options options = Options{}) {
        return write(QJsonValue(array), options);
    }

    // One string literal, quotes included.
    static QByteArray quoted(const QString& text);

    JsonWriter() = delete;
};

} // namespace vl
