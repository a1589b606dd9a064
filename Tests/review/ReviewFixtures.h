#pragma once

#include "Shared/records/ReviewLineInfo.h"
#include "review/WorkspaceFileNode.h"

#include <QStringList>

#include <memory>
#include <vector>

namespace vl::test {

inline ReviewLineInfo diffLine(const QString& kind, std::optional<qint64> oldLine,
                               std::optional<qint64> newLine, const QString& text) {
    ReviewLineInfo line;
    line.kind = kind;
    line.oldLine = oldLine;
    line.newLine = newLine;
    line.text = text;
    return line;
}

// A folder's listing as the Host would give it: names ending in "/" are folders.
inline std::vector<std::unique_ptr<WorkspaceFileNode>> listing(WorkspaceFileNode* parent,
                                                               const QStringList& names) {
    std::vector<std::unique_ptr<WorkspaceFileNode>> children;
    for (const QString& name : names) {
        const bool directory = name.endsWith(u'/');
        const QString plain = directory ? name.chopped(1) : name;
        children.push_back(std::make_unique<WorkspaceFileNode>(
            plain, WorkspaceFileNode::childPath(parent->path, plain), directory, parent));
    }
    return children;
}

} // namespace vl::test
