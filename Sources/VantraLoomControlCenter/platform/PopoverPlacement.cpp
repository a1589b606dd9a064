#include "platform/PopoverPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace vl {

namespace {

// The start of a span of `length` kept inside [low, high): moved in from whichever end it passes,
// the low end winning when it cannot fit.
int within(int start, int length, int low, int high) {
    return std::max(low, std::min(start, high - length));
}

} // namespace

QPoint PopoverPlacement::topLeft(const QSize& size, const QRect& anchor, Qt::Edge side, int gap,
                                 const QRect& area) {
    const int above = anchor.top() - gap - size.height();
    const int below = anchor.top() + anchor.height() + gap;
    const int areaEnd = area.top() + area.height();
    const bool fitsAbove = above >= area.top();
    const bool fitsBelow = below + size.height() <= areaEnd;
    int y = side == Qt::TopEdge ? above : below;
    if (side == Qt::TopEdge && !fitsAbove && fitsBelow) {
        y = below;
    } else if (side != Qt::TopEdge && !fitsBelow && fitsAbove) {
        y = above;
    }
    const int x = anchor.left() + (anchor.width() - size.width()) / 2;
    return {within(x, size.width(), area.left(), area.left() + area.width()),
            within(y, size.height(), area.top(), areaEnd)};
}

void PopoverPlacement::place(QWidget& popover, const QWidget& anchor, Qt::Edge side, int gap) {
    const QRect button(anchor.mapToGlobal(QPoint(0, 0)), anchor.size());
    const QScreen* screen = QGuiApplication::screenAt(button.center());
    if (!screen) {
        screen = anchor.screen();
    }
    if (!screen) {
        // No screen at all (none is connected): nothing to keep the popover on.
        popover.move(button.bottomLeft());
        return;
    }
    popover.move(topLeft(popover.size(), button, side, gap, screen->availableGeometry()));
}

} // namespace vl
