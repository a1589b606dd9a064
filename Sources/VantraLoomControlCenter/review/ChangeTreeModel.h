#pragma once

#include "review/ChangeNode.h"

#include <QAbstractItemModel>

namespace vl {

// The change tree's rows: nodes held by identity, rebuilt whole from each repository listing.
class ChangeTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    static constexpr int nodeRole = Qt::UserRole + 1;

    using QAbstractItemModel::QAbstractItemModel;

    void setRoots(std::vector<std::unique_ptr<ChangeNode>> roots);
    const std::vector<std::unique_ptr<ChangeNode>>& roots() const { return roots_; }

    static ChangeNode* node(const QModelIndex& index);
    QModelIndex indexOf(const ChangeNode* node) const;
    // The tool tip and accessibility text of a row.
    static QString toolTip(const ChangeNode& node);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<std::unique_ptr<ChangeNode>> roots_;
};

} // namespace vl
