#include "review/FileTreeModel.h"

#include "platform/Symbols.h"

#include <QTextDocument>

namespace vl {

void FileTreeModel::setRoot(std::unique_ptr<WorkspaceFileNode> root) {
    beginResetModel();
    root_ = std::move(root);
    endResetModel();
}

void FileTreeModel::setChildren(WorkspaceFileNode* node,
                                std::vector<std::unique_ptr<WorkspaceFileNode>> children) {
    const QModelIndex parent = indexOf(node);
    forget(node);
    if (!children.empty()) {
        beginInsertRows(parent, 0, int(children.size()) - 1);
        node->children = std::move(children);
        endInsertRows();
    } else {
        node->children.emplace();
    }
}

void FileTreeModel::forget(WorkspaceFileNode* node) {
    if (!node->children) {
        return;
    }
    if (!node->children->empty()) {
        beginRemoveRows(indexOf(node), 0, int(node->children->size()) - 1);
        node->children.reset();
        endRemoveRows();
    } else {
        node->children.reset();
    }
}

WorkspaceFileNode* FileTreeModel::node(const QModelIndex& index) {
    return index.isValid() ? static_cast<WorkspaceFileNode*>(index.internalPointer()) : nullptr;
}

QModelIndex FileTreeModel::indexOf(const WorkspaceFileNode* node) const {
    if (!node) {
        return {};
    }
    return createIndex(node->row(), 0, const_cast<WorkspaceFileNode*>(node));
}

QModelIndex FileTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) {
        return {};
    }
    if (!parent.isValid()) {
        return (row == 0 && root_) ? createIndex(0, 0, root_.get()) : QModelIndex();
    }
    const WorkspaceFileNode* owner = node(parent);
    if (!owner->children || std::size_t(row) >= owner->children->size()) {
        return {};
    }
    return createIndex(row, 0, (*owner->children)[std::size_t(row)].get());
}

QModelIndex FileTreeModel::parent(const QModelIndex& child) const {
    const WorkspaceFileNode* item = node(child);
    return item ? indexOf(item->parent) : QModelIndex();
}

int FileTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0) {
        return 0;
    }
    if (!parent.isValid()) {
        return root_ ? 1 : 0;
    }
    const WorkspaceFileNode* item = node(parent);
    return item->children ? int(item->children->size()) : 0;
}

int FileTreeModel::columnCount(const QModelIndex&) const {
    return 1;
}

bool FileTreeModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid()) {
        return root_ != nullptr;
    }
    const WorkspaceFileNode* item = node(parent);
    return item->directory && (!item->children || !item->children->empty());
}

bool FileTreeModel::canFetchMore(const QModelIndex& parent) const {
    const WorkspaceFileNode* item = node(parent);
    return item && item->directory && !item->children;
}

void FileTreeModel::fetchMore(const QModelIndex& parent) {
    WorkspaceFileNode* item = node(parent);
    if (item && onFetch) {
        onFetch(item);
    }
}

QVariant FileTreeModel::data(const QModelIndex& index, int role) const {
    const WorkspaceFileNode* item = node(index);
    if (!item) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        return item->name;
    case Qt::DecorationRole:
        return Symbols::icon(item->directory ? QStringLiteral("folder") : QStringLiteral("doc"));
    case Qt::ToolTipRole:
        return Qt::convertFromPlainText(item->path);
    default:
        return {};
    }
}

Qt::ItemFlags FileTreeModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

} // namespace vl
