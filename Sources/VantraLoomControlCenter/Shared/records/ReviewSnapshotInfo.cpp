#include "Shared/records/ReviewSnapshotInfo.h"

#include "Shared/records/RecordFields.h"
#include "platform/Graphemes.h"

namespace vl {

std::optional<ReviewSnapshotInfo> ReviewSnapshotInfo::fromMap(const MessagePackValue::Map& map) {
    const std::optional<QString> repository =
        RecordFields::boundedText(map, QStringLiteral("repository"), 256);
    const std::optional<QString> repositoryPath =
        RecordFields::boundedText(map, QStringLiteral("repositoryPath"), 2048);
    const std::optional<QString> branch = RecordFields::boundedText(map, QStringLiteral("branch"), 256);
    const std::optional<QString> mode = RecordFields::string(map, QStringLiteral("mode"));
    if (!repository || !repositoryPath || !branch || !mode ||
        (*mode != u"working" && *mode != u"branch" && *mode != u"files")) {
        return std::nullopt;
    }
    ReviewSnapshotInfo snapshot;
    snapshot.repository = *repository;
    snapshot.repositoryPath = *repositoryPath;
    snapshot.branch = *branch;
    snapshot.detached = RecordFields::boolean(map, QStringLiteral("detached")).value_or(false);
    snapshot.mode = *mode;
    snapshot.baseBranch = RecordFields::boundedText(map, QStringLiteral("baseBranch"), 256);
    snapshot.dirty = RecordFields::boolean(map, QStringLiteral("dirty")).value_or(false);
    snapshot.canSwitchBranch = RecordFields::boolean(map, QStringLiteral("canSwitchBranch")).value_or(false);
    snapshot.branches = RecordFields::strings(map, QStringLiteral("branches"), 100, [](const QString& name) {
        return !name.isEmpty() && !Graphemes::exceeds(name, 256);
    });
    snapshot.files = RecordFields::records<ReviewFileInfo>(
        map, QStringLiteral("files"), &ReviewFileInfo::fromMap, *mode == u"files" ? 20000 : 80);
    snapshot.changedFileCount = std::max<qint64>(
        0, RecordFields::integer(map, QStringLiteral("changedFileCount")).value_or(snapshot.files.size()));
    snapshot.additions = RecordFields::count(map, QStringLiteral("additions"));
    snapshot.deletions = RecordFields::count(map, QStringLiteral("deletions"));
    snapshot.truncated = RecordFields::boolean(map, QStringLiteral("truncated")).value_or(false);
    return snapshot;
}

size_t qHash(const ReviewSnapshotInfo& s, size_t seed) {
    seed = qHashMulti(seed, s.repository, s.repositoryPath, s.branch, s.detached, s.mode,
                      s.baseBranch.has_value(), s.baseBranch.value_or(QString()), s.dirty, s.canSwitchBranch,
                      s.branches);
    seed = qHashRange(s.files.cbegin(), s.files.cend(), seed);
    return qHashMulti(seed, s.changedFileCount, s.additions, s.deletions, s.truncated);
}

} // namespace vl
