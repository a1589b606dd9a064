#pragma once

#include "Shared/records/ReviewFileInfo.h"
#include "Shared/records/ReviewSnapshotInfo.h"
#include "platform/CodeDocument.h"
#include "review/CodeHighlighter.h"

#include <QSet>
#include <QUrl>

#include <optional>

namespace vl {

// Review documents of a repository's uncommitted changes: the overview of a repository and the diff
// of one file, with old/new line numbers and +/− markers as gutter labels and coloured lines. Also
// the change-status vocabulary and the review links from a file name to its diff.
class DiffDocument {
public:
    // Line backgrounds.
    static DynamicColor addition();
    static DynamicColor deletion();
    static DynamicColor hunk();
    static DynamicColor header();

    static CodeDocument repository(const ReviewSnapshotInfo& snapshot, const QSet<QString>& touched,
                                   const QString& title);
    static CodeDocument file(const ReviewFileInfo& file, bool touched);

    // "vl-review://file?path=…" for a repository-relative path, and back.
    static QUrl link(const QString& path);
    static std::optional<QString> path(const QUrl& url);

    static QString statusLetter(const QString& status);
    static DynamicColor statusColor(const QString& status);
    static QString statusTitle(const QString& status);

    // Width of a file's line-number columns: the digits of its largest line number, at least 3.
    static int digits(const ReviewFileInfo& file);

    DiffDocument() = delete;
};

} // namespace vl
