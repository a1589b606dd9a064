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

} // namespace vl
