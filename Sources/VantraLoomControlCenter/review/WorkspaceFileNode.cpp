#include "review/WorkspaceFileNode.h"

namespace vl {

int WorkspaceFileNode::row() const {
    if (!parent || !parent->children) {
        return 0;
    }
    const auto& siblings = *parent->children;
    for (std::size_t i = 0; i < siblings.size(); ++i) {
        if (siblings[i].get() == this) {
            return int(i);
        }
    }
    return 0;
}

QString WorkspaceFileNode::childPath(const QString& folder, const QString& name) {
    if (folder.isEmpty() || folder.endsWith(u'/')) {
        return folder + name;
    }
    return folder + u'/' + name;
}

bool WorkspaceFileNode::isBelow(const QString& path, const QString& folder) {
    const QString prefix = childPath(folder, QString());
    return path.size() > prefix.size() && path.startsWith(prefix);
}

} // namespace vl
