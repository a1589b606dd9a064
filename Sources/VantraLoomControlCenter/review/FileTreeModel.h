#pragma once

#include "review/WorkspaceFileNode.h"

#include <QAbstractItemModel>

#include <functional>

namespace vl {

// The file tree's rows: the workspace root and the folders listed so far. A folder reports
// children before it is listed; asking for them (expanding it) calls `onFetch`.
class FileTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    using QAbstractItemModel::QAbstractItemModel;

    void setRoot(std::unique_ptr<WorkspaceFileNode> root);
    WorkspaceFileNode* root() const { return root_.get(); }
    // Stores a folder's listing (an empty list for an empty folder); nothing drops it but `forget`.
    void setChildren(WorkspaceFileNode* node, std::vector<std::unique_ptr<WorkspaceFileNode>> children);
    // Drops a folder's listing so it is listed again.
    void forget(WorkspaceFileNode* node);

    static WorkspaceFileNode* node(const QModelIndex& index);
    QModelIndex indexOf(const WorkspaceFileNode* node) const;

    std::function<void(WorkspaceFileNode*)> onFetch;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::unique_ptr<WorkspaceFileNode> root_;
};

} // namespace vl
