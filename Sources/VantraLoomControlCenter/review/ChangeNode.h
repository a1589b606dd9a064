#pragma once

#include "Shared/records/ReviewFileInfo.h"
#include "Shared/records/ReviewRepositoryInfo.h"

#include <memory>
#include <vector>

namespace vl {

// A row of the change tree: a repository, one of its uncommitted changes, a file the conversation
// changed that has no change left, or an explanatory note (never selectable).
class ChangeNode {
public:
    enum class Kind { repository, change, touched, note };

    static std::unique_ptr<ChangeNode> makeRepository(const ReviewRepositoryInfo& repository);
    static std::unique_ptr<ChangeNode> makeChange(const ReviewRepositoryInfo& repository,
                                                  const ReviewFileInfo& file, bool touched);
    static std::unique_ptr<ChangeNode> makeTouched(const ReviewRepositoryInfo& repository,
                                                   const QString& path);
    static std::unique_ptr<ChangeNode> makeNote(const QString& note);

    Kind kind = Kind::note;
    ReviewRepositoryInfo repository; // repository, change, touched
    ReviewFileInfo file;             // change
    bool touched = false;            // change
    QString path;                    // touched
    QString note;                    // note

    ChangeNode* parent = nullptr;
    std::vector<std::unique_ptr<ChangeNode>> children;

    void append(std::unique_ptr<ChangeNode> child);
    int row() const;

    // Identifies the node across rebuilds: a tag and its fields, separated by NUL.
    QString key() const;
    // "main · 3 个改动 +10 −2 · 工作目录" and the like.
    static QString repositoryDetail(const ReviewRepositoryInfo& repository);
};

} // namespace vl
