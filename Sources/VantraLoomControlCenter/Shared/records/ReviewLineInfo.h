#pragma once

#include "Shared/codec/MessagePackValue.h"

#include <QHashFunctions>
#include <QString>
#include <optional>

namespace vl {

// One line of a diff hunk.
struct ReviewLineInfo {
    // "context", "add" or "delete".
    QString kind;
    std::optional<qint64> oldLine;
    std::optional<qint64> newLine;
    // At most 1000 characters; longer lines are cut.
    QString text;

    static std::optional<ReviewLineInfo> fromMap(const MessagePackValue::Map& map);

    bool operator==(const ReviewLineInfo&) const = default;
};

size_t qHash(const ReviewLineInfo& line, size_t seed = 0);

} // namespace vl
