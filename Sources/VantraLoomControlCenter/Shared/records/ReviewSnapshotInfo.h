#pragma once

#include "Shared/records/ReviewFileInfo.h"

#include <QList>
#include <QStringList>

namespace vl {

// The changes of one repository, from the "snapshot" map of "review_snapshot_result".
// `repositoryPath` is a path on the Host, never a local one.
struct ReviewSnapshotInfo {
    QString repository;
    QString repositoryPath;
    QString branch;
    bool detached = false;
    // "working", "branch" or "files".
    QString mode;
    std::optional<QString> baseBranch;
    bool dirty = false;
    bool canSwitchBranch = false;
    QStringList branches;
    // From the first 20,000 elements sent in "files" mode, else the first 80.
    QList<ReviewFileInfo> files;
    qint64 changedFileCount = 0;
    qint64 additions = 0;
    qint64 deletions = 0;
    bool truncated = false;

    static std::optional<ReviewSnapshotInfo> fromMap(const MessagePackValue::Map& map);

    bool operator==(const ReviewSnapshotInfo&) const = default;
};

size_t qHash(const ReviewSnapshotInfo& snapshot, size_t seed = 0);

} // namespace vl
