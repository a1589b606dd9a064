#include "review/ChangeTreeModel.h"

#include "review/DiffDocument.h"

#include <QTextDocument>

namespace vl {

void ChangeTreeModel::setRoots(std::vector<std::unique_ptr<ChangeNode>> roots) {
    beginResetModel();
    roots_ = std::move(roots);
    endResetModel();
}

ChangeNode* ChangeTreeModel::node(const QModelIndex& index) {
    return index.isValid() ? static_cast<ChangeNode*>(index.internalPointer()) : nullptr;
}

QModelIndex ChangeTreeModel::indexOf(const ChangeNode* node) const {
    if (!node) {
        return {};
    }
    if (!node->parent) {
        for (std::size_t i = 0; i < roots_.size(); ++i) {
            if (roots_[i].get() == node) {
                return createIndex(int(i), 0, const_cast<ChangeNode*>(node));
            }
        }
        return {};
    }
    return createIndex(node->row(), 0, const_cast<ChangeNode*>(node));
}

QModelIndex ChangeTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) {
        return {};
    }
    if (!parent.isValid()) {
        return std::size_t(row) < roots_.size() ? createIndex(row, 0, roots_[std::size_t(row)].get())
                                                : QModelIndex();
    }
    const ChangeNode* owner = node(parent);
    return std::size_t(row) < owner->children.size()
               ? createIndex(row, 0, owner->children[std::size_t(row)].get())
               : QModelIndex();
}

QModelIndex ChangeTreeModel::parent(const QModelIndex& child) const {
    const ChangeNode* item = node(child);
    return item ? indexOf(item->parent) : QModelIndex();
}

int ChangeTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0) {
        return 0;
    }
    return parent.isValid() ? int(node(parent)->children.size()) : int(roots_.size());
}

int ChangeTreeModel::columnCount(const QModelIndex&) const {
    return 1;
}

QString ChangeTreeModel::toolTip(const ChangeNode& node) {
    switch (node.kind) {
    case ChangeNode::Kind::repository:
        return node.repository.repositoryPath;
    case ChangeNode::Kind::change: {
        QString text = node.file.oldPath ? *node.file.oldPath + QStringLiteral(" → ") : QString();
        text += node.file.path + QStringLiteral(" · ") + DiffDocument::statusTitle(node.file.status);
        if (node.touched) {
            text += QStringLiteral(" · 本次对话改过");
        }
        if (node.file.isPrivate) {
            text += QStringLiteral(" · 私密配置，内容不显示");
        }
        return text;
    }
    case ChangeNode::Kind::touched:
        return node.path + QStringLiteral(" · 本次对话改过，当前没有未提交的改动");
    case ChangeNode::Kind::note:
        return node.note;
    }
    return QString();
}

QVariant ChangeTreeModel::data(const QModelIndex& index, int role) const {
    const ChangeNode* item = node(index);
    if (!item) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        switch (item->kind) {
        case ChangeNode::Kind::repository:
            return item->repository.repository;
        case ChangeNode::Kind::change:
            return item->file.path;
        case ChangeNode::Kind::touched:
            return item->path;
        case ChangeNode::Kind::note:
            return item->note;
        }
        return {};
    case Qt::ToolTipRole:
        // Outside text: shown as plain text, never as markup.
        return Qt::convertFromPlainText(toolTip(*item));
    case Qt::AccessibleTextRole:
        if (item->kind == ChangeNode::Kind::repository) {
            return QStringLiteral("仓库 ") + item->repository.repository + QStringLiteral("，") +
                   ChangeNode::repositoryDetail(item->repository);
        }
        return toolTip(*item);
    case nodeRole:
        return QVariant::fromValue(static_cast<void*>(const_cast<ChangeNode*>(item)));
    default:
        return {};
    }
}

Qt::ItemFlags ChangeTreeModel::flags(const QModelIndex& index) const {
    const ChangeNode* item = node(index);
    if (!item) {
        return Qt::NoItemFlags;
    }
    if (item->kind == ChangeNode::Kind::note) {
        return Qt::ItemIsEnabled;
    }
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

} // namespace vl
