#pragma once

#include <QStyledItemDelegate>

namespace vl {

class ChangeNode;

// Draws the change tree's rows: repositories with their detail line, changes with status letter,
// file name, folder, badges and the touched dot, files committed since, and notes.
class ChangeCell : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The badges of a change row, left to right: text and tone.
    struct Badge {
        QString text;
        int tone; // Theme::Tone as int
    };
    static std::vector<Badge> badges(const ChangeNode& node);
};

} // namespace vl
