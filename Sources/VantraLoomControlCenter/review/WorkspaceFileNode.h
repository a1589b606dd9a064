#pragma once

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace vl {

// A file or folder of the bound session's workspace, as the Host reported it. Held by identity in
// the file tree; `children` is absent until the folder has been listed.
class WorkspaceFileNode {
public:
    WorkspaceFileNode(QString name, QString path, bool directory, WorkspaceFileNode* parent = nullptr)
        : name(std::move(name)), path(std::move(path)), directory(directory), parent(parent) {}

    const QString name;
    const QString path;
    const bool directory;
    WorkspaceFileNode* const parent;
    std::optional<std::vector<std::unique_ptr<WorkspaceFileNode>>> children;

    // Index among the parent's children; 0 for the root.
    int row() const;

    // A Host path with one more component: "/" and "name" give "/name", never "//name". Joined as
    // text for the Host; never resolved on this machine.
    static QString childPath(const QString& folder, const QString& name);
    // Whether a path lies below a folder, by whole components ("/a/bc" is not below "/a/b").
    static bool isBelow(const QString& path, const QString& folder);
};

} // namespace vl
