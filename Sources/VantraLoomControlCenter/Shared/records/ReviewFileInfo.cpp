#include "Shared/records/ReviewFileInfo.h"

#include "Shared/records/RecordFields.h"

namespace vl {

namespace {

bool isKnownStatus(const QString& status) {
    static const QStringList statuses{"added", "deleted", "modified", "renamed", "untracked", "unchanged"};
    return statuses.contains(status);
}

} // namespace

std::optional<ReviewFileInfo> ReviewFileInfo::fromMap(const MessagePackValue::Map& map) {
    const std::optional<QString> path = RecordFields::boundedText(map, QStringLiteral("path"), 1024);
    const std::optional<QString> status = RecordFields::string(map, QStringLiteral("status"));
    if (!path || !status || !isKnownStatus(*status)) {
        return std::nullopt;
    }
    ReviewFileInfo file;
    file.path = *path;
    file.oldPath = RecordFields::boundedText(map, QStringLiteral("oldPath"), 1024);
    file.status = *status;
    file.additions = RecordFields::count(map, QStringLiteral("additions"));
    file.deletions = RecordFields::count(map, QStringLiteral("deletions"));
    file.binary = RecordFields::boolean(map, QStringLiteral("binary")).value_or(false);
    file.truncated = RecordFields::boolean(map, QStringLiteral("truncated")).value_or(false);
    file.isPrivate = RecordFields::boolean(map, QStringLiteral("private")).value_or(false);
    file.hunks = RecordFields::records<ReviewHunkInfo>(map, QStringLiteral("hunks"), &ReviewHunkInfo::fromMap,
                                                       maximumHunks);
    return file;
}

size_t qHash(const ReviewFileInfo& file, size_t seed) {
    seed =
        qHashMulti(seed, file.path, file.oldPath.has_value(), file.oldPath.value_or(QString()), file.status,
                   file.additions, file.deletions, file.binary, file.truncated, file.isPrivate);
    return qHashRange(file.hunks.cbegin(), file.hunks.cend(), seed);
}

} // namespace vl
