#pragma once

#include "Shared/records/ReviewFileInfo.h"

#include <QList>
#include <QStringList>

namespace vl {

// One Git repository of a session, from "review_repositories_result". `repositoryPath` and the
// `touched` paths are paths on the Host, never local ones.
struct ReviewRepositoryInfo {
    QString repository;
    QString repositoryPath;
    QString branch;
    bool detached = false;
    bool current = false;
    // From the first 200 elements sent.
    QList<ReviewFileInfo> files;
    qint64 changedFileCount = 0;
    qint64 additions = 0;
    qint64 deletions = 0;
    bool truncated = false;
    QStringList touched;
    bool touchedTruncated = false;
    std::optional<QString> error;

    static constexpr qsizetype maximumRepositories = 12;

    const QString& id() const { return repositoryPath; }

    static std::optional<ReviewRepositoryInfo> fromMap(const MessagePackValue::Map& map);

    // The repositories of a "review_repositories_result": from the first 12 elements of
    // "repositories"; empty when it is absent or not an array.
    static QList<ReviewRepositoryInfo> list(const MessagePackValue::Map& fields);

    bool operator==(const ReviewRepositoryInfo&) const = default;
};

size_t qHash(const ReviewRepositoryInfo& repository, size_t seed = 0);

} // namespace vl
