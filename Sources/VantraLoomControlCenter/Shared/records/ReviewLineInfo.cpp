#include "Shared/records/ReviewLineInfo.h"

#include "Shared/records/RecordFields.h"
#include "platform/Graphemes.h"

namespace vl {

std::optional<ReviewLineInfo> ReviewLineInfo::fromMap(const MessagePackValue::Map& map) {
    const std::optional<QString> kind = RecordFields::string(map, QStringLiteral("kind"));
    if (!kind || (*kind != u"context" && *kind != u"add" && *kind != u"delete")) {
        return std::nullopt;
    }
    const std::optional<QString> text = RecordFields::string(map, QStringLiteral("text"));
    if (!text) {
        return std::nullopt;
    }
    return ReviewLineInfo{*kind, RecordFields::integer(map, QStringLiteral("oldLine")),
                          RecordFields::integer(map, QStringLiteral("newLine")), Graphemes::cut(*text, 1000)};
}

size_t qHash(const ReviewLineInfo& line, size_t seed) {
    return qHashMulti(seed, line.kind, line.oldLine.has_value(), line.oldLine.value_or(0),
                      line.newLine.has_value(), line.newLine.value_or(0), line.text);
}

} // namespace vl
