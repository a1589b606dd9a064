#pragma once

#include "Shared/records/ReviewHunkInfo.h"

#include <QList>

namespace vl {

// One changed file of a snapshot or repository. `path` and `oldPath` are paths on the Host, for
// display and for requests back to it; they never name a local file.
struct ReviewFileInfo {
    QString path;
    std::optional<QString> oldPath;
    // "added", "deleted", "modified", "renamed", "untracked" or "unchanged".
    QString status;
    qint64 additions = 0;
    qint64 deletions = 0;
    bool binary = false;
    bool truncated = false;
    bool isPrivate = false;
    // From the first 800 elements sent.
    QList<ReviewHunkInfo> hunks;

    static constexpr qsizetype maximumHunks = 800;

    static std::optional<ReviewFileInfo> fromMap(const MessagePackValue::Map& map);

    bool operator==(const ReviewFileInfo&) const = default;
};

size_t qHash(const ReviewFileInfo& file, size_t seed = 0);

} // namespace vl
