#pragma once

#include "Shared/records/ReviewLineInfo.h"

#include <QList>

namespace vl {

// One hunk of a changed file.
struct ReviewHunkInfo {
    // At most 500 characters; longer headers are cut.
    QString header;
    qint64 oldStart = 0;
    qint64 oldLines = 0;
    qint64 newStart = 0;
    qint64 newLines = 0;
    // From the first 20,000 elements sent.
    QList<ReviewLineInfo> lines;

    static constexpr qsizetype maximumLines = 20000;

    static std::optional<ReviewHunkInfo> fromMap(const MessagePackValue::Map& map);

    bool operator==(const ReviewHunkInfo&) const = default;
};

size_t qHash(const ReviewHunkInfo& hunk, size_t seed = 0);

} // namespace vl
