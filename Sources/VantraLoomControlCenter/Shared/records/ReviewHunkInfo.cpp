#include "Shared/records/ReviewHunkInfo.h"

#include "Shared/records/RecordFields.h"
#include "platform/Graphemes.h"

namespace vl {

std::optional<ReviewHunkInfo> ReviewHunkInfo::fromMap(const MessagePackValue::Map& map) {
    const std::optional<QString> header = RecordFields::string(map, QStringLiteral("header"));
    if (!header) {
        return std::nullopt;
    }
    ReviewHunkInfo hunk;
    hunk.header = Graphemes::cut(*header, 500);
    hunk.oldStart = RecordFields::count(map, QStringLiteral("oldStart"));
    hunk.oldLines = RecordFields::count(map, QStringLiteral("oldLines"));
    hunk.newStart = RecordFields::count(map, QStringLiteral("newStart"));
    hunk.newLines = RecordFields::count(map, QStringLiteral("newLines"));
    hunk.lines = RecordFields::records<ReviewLineInfo>(map, QStringLiteral("lines"), &ReviewLineInfo::fromMap,
                                                       maximumLines);
    return hunk;
}

size_t qHash(const ReviewHunkInfo& hunk, size_t seed) {
    seed = qHashMulti(seed, hunk.header, hunk.oldStart, hunk.oldLines, hunk.newStart, hunk.newLines);
    return qHashRange(hunk.lines.cbegin(), hunk.lines.cend(), seed);
}

} // namespace vl
