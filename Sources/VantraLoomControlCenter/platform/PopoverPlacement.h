#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace vl {

// Where a popover opens: centred on its button, on the side of it the popover prefers, and always
// on the screen that holds the button. A popover that would run past an edge of that screen's
// usable area moves in; one with no room on its side of the button opens on the other side.
class PopoverPlacement {
public:
    // The top-left corner, in global coordinates, of a popover of `size` for a button at `anchor`,
    // `gap` away from its top edge (Qt::TopEdge: above) or bottom edge (otherwise: below), inside
    // `area`. A popover larger than the area keeps its top-left corner in it.
    static QPoint topLeft(const QSize& size, const QRect& anchor, Qt::Edge side, int gap, const QRect& area);

    // Moves the top-level `popover`, at its current size, next to `anchor` on the usable area of
    // the screen that holds the middle of `anchor`.
    static void place(QWidget& popover, const QWidget& anchor, Qt::Edge side, int gap);
};

} // namespace vl
