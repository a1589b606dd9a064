#pragma once

#include "Shared/codec/MessagePackValue.h"

#include <QList>
#include <QString>
#include <algorithm>
#include <limits>
#include <optional>

namespace vl {

// How every record reader looks up a key of a received control map. A key that is absent or holds
// another kind of value gives nothing; the caller applies its default.
class RecordFields {
public:
    using Map = MessagePackValue::Map;

    static const MessagePackValue* value(const Map& map, const QString& key);

    static std::optional<QString> string(const Map& map, const QString& key);
    // MessagePackValue::intValue: a signed integer, an unsigned one up to the signed maximum, or
    // an integral double in range.
    static std::optional<qint64> integer(const Map& map, const QString& key);
    // A signed integer, an unsigned integer or a double, as a double.
    static std::optional<double> number(const Map& map, const QString& key);
    static std::optional<bool> boolean(const Map& map, const QString& key);
    static const QByteArray* binary(const Map& map, const QString& key);
    static const MessagePackValue::Array* array(const Map& map, const QString& key);
    static const Map* map(const Map& map, const QString& key);

    // An integer that defaults to 0 and is raised to 0 when negative.
    static qint64 count(const Map& map, const QString& key);

    // A string that is not empty and has at most `maximumLength` characters (grapheme clusters).
    static std::optional<QString> boundedText(const Map& map, const QString& key, qsizetype maximumLength);

    // The number of bytes `text` takes in UTF-8, counted without converting it.
    static qsizetype utf8Size(QStringView text);

    // The records read from the maps among the first `limit` elements of the array under `key`;
    // elements that are not maps or that `read` refuses are skipped. Empty when the key holds no
    // array. Room is reserved only for elements that exist.
    template <typename T, typename Read>
    static QList<T> records(const Map& fields, const QString& key, Read&& read,
                            qsizetype limit = std::numeric_limits<qsizetype>::max()) {
        return collect<T>(fields, key, limit, [&](const MessagePackValue& element) -> std::optional<T> {
            if (const Map* map = element.asMap()) {
                return read(*map);
            }
            return std::nullopt;
        });
    }

    // The strings among the first `limit` elements of the array under `key` that `keep` accepts.
    template <typename Keep>
    static QList<QString> strings(const Map& fields, const QString& key, qsizetype limit, Keep&& keep) {
        return collect<QString>(fields, key, limit,
                                [&](const MessagePackValue& element) -> std::optional<QString> {
                                    if (const QString* text = element.asString(); text && keep(*text)) {
                                        return *text;
                                    }
                                    return std::nullopt;
                                });
    }

private:
    // What `take` makes of each of the first `limit` elements of the array under `key`, skipping
    // the elements it gives nothing for.
    template <typename T, typename Take>
    static QList<T> collect(const Map& fields, const QString& key, qsizetype limit, Take&& take) {
        QList<T> result;
        const MessagePackValue::Array* elements = array(fields, key);
        if (!elements) {
            return result;
        }
        const qsizetype count = std::min(limit, elements->size());
        result.reserve(count);
        for (qsizetype i = 0; i < count; ++i) {
            if (std::optional<T> item = take(elements->at(i))) {
                result.append(std::move(*item));
            }
        }
        return result;
    }
};

} // namespace vl
