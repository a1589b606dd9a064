#include "Shared/records/RecordFields.h"

#include "platform/Graphemes.h"

namespace vl {

const MessagePackValue* RecordFields::value(const Map& map, const QString& key) {
    const auto it = map.constFind(key);
    return it == map.cend() ? nullptr : &*it;
}

std::optional<QString> RecordFields::string(const Map& map, const QString& key) {
    if (const MessagePackValue* found = value(map, key)) {
        if (const QString* text = found->asString()) {
            return *text;
        }
    }
    return std::nullopt;
}

std::optional<qint64> RecordFields::integer(const Map& map, const QString& key) {
    const MessagePackValue* found = value(map, key);
    return found ? found->intValue() : std::nullopt;
}

std::optional<double> RecordFields::number(const Map& map, const QString& key) {
    const MessagePackValue* found = value(map, key);
    return found ? found->numberValue() : std::nullopt;
}

std::optional<bool> RecordFields::boolean(const Map& map, const QString& key) {
    if (const MessagePackValue* found = value(map, key)) {
        if (const bool* flag = found->asBool()) {
            return *flag;
        }
    }
    return std::nullopt;
}

const QByteArray* RecordFields::binary(const Map& map, const QString& key) {
    const MessagePackValue* found = value(map, key);
    return found ? found->asBinary() : nullptr;
}

const MessagePackValue::Array* RecordFields::array(const Map& map, const QString& key) {
    const MessagePackValue* found = value(map, key);
    return found ? found->asArray() : nullptr;
}

const RecordFields::Map* RecordFields::map(const Map& map, const QString& key) {
    const MessagePackValue* found = value(map, key);
    return found ? found->asMap() : nullptr;
}

qint64 RecordFields::count(const Map& map, const QString& key) {
    return std::max<qint64>(0, integer(map, key).value_or(0));
}

std::optional<QString> RecordFields::boundedText(const Map& map, const QString& key,
                                                 qsizetype maximumLength) {
    std::optional<QString> text = string(map, key);
    if (!text || text->isEmpty() || Graphemes::exceeds(*text, maximumLength)) {
        return std::nullopt;
    }
    return text;
}

qsizetype RecordFields::utf8Size(QStringView text) {
    qsizetype size = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (unit < 0x80) {
            size += 1;
        } else if (unit < 0x800) {
            size += 2;
        } else if (QChar::isSurrogate(unit)) {
            if (QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
                QChar::isLowSurrogate(text[i + 1].unicode())) {
                size += 4;
                ++i;
            } else {
                size += 1; // QString::toUtf8 writes an unpaired surrogate as "?"
            }
        } else {
            size += 3;
        }
    }
    return size;
}

} // namespace vl
