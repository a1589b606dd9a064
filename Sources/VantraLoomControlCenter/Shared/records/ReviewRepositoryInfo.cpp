#include "Shared/records/ReviewRepositoryInfo.h"

#include "Shared/records/RecordFields.h"

namespace vl {

std::optional<ReviewRepositoryInfo> ReviewRepositoryInfo::fromMap(const MessagePackValue::Map& map) {
    const std::optional<QString> repository =
        RecordFields::boundedText(map, QStringLiteral("repository"), 256);
    const std::optional<QString> repositoryPath =
        RecordFields::boundedText(map, QStringLiteral("repositoryPath"), 2048);
    const std::optional<QString> branch = RecordFields::boundedText(map, QStringLiteral("branch"), 256);
    if (!repository || !repositoryPath || !branch) {
        return std::nullopt;
    }
    ReviewRepositoryInfo info;
    info.repository = *repository;
    info.repositoryPath = *repositoryPath;
    info.branch = *branch;
    info.detached = RecordFields::boolean(map, QStringLiteral("detached")).value_or(false);
    info.current = RecordFields::boolean(map, QStringLiteral("current")).value_or(false);
    info.files =
        RecordFields::records<ReviewFileInfo>(map, QStringLiteral("files"), &ReviewFileInfo::fromMap, 200);
    info.changedFileCount = std::max<qint64>(
        0, RecordFields::integer(map, QStringLiteral("changedFileCount")).value_or(info.files.size()));
    info.additions = RecordFields::count(map, QStringLiteral("additions"));
    info.deletions = RecordFields::count(map, QStringLiteral("deletions"));
    info.truncated = RecordFields::boolean(map, QStringLiteral("truncated")).value_or(false);
    info.touched = RecordFields::strings(map, QStringLiteral("touched"), 500, [](const QString& path) {
        return !path.isEmpty() && RecordFields::utf8Size(path) <= 1024;
    });
    info.touchedTruncated = RecordFields::boolean(map, QStringLiteral("touchedTruncated")).value_or(false);
    info.error = RecordFields::boundedText(map, QStringLiteral("error"), 1000);
    return info;
}

QList<ReviewRepositoryInfo> ReviewRepositoryInfo::list(const MessagePackValue::Map& fields) {
    return RecordFields::records<ReviewRepositoryInfo>(fields, QStringLiteral("repositories"),
                                                       &ReviewRepositoryInfo::fromMap, maximumRepositories);
}

size_t qHash(const ReviewRepositoryInfo& r, size_t seed) {
    seed = qHashMulti(seed, r.repository, r.repositoryPath, r.branch, r.detached, r.current);
    seed = qHashRange(r.files.cbegin(), r.files.cend(), seed);
    return qHashMulti(seed, r.changedFileCount, r.additions, r.deletions, r.truncated, r.touched,
                      r.touchedTruncated, r.error.has_value(), r.error.value_or(QString()));
}

} // namespace vl
