#pragma once

#include <QStyledItemDelegate>

namespace vl {

// Draws the file tree's rows, folder or document symbol and name, at least as high as the change
// tree's rows, so both trees of the sidebar read alike.
class FileCell : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    static constexpr int rowHeight = 26;
};

} // namespace vl
