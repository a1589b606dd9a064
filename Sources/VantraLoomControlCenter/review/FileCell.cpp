#include "review/FileCell.h"

#include <algorithm>

namespace vl {

QSize FileCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(std::max(size.height(), rowHeight));
    return size;
}

} // namespace vl
