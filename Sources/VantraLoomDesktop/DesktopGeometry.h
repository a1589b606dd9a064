#pragma once

#include <QPointF>
#include <QRectF>

namespace vld {

// A display and its rectangle in root-window pixels (points are pixels on X11), origin at the
// top-left of the screen, y growing downwards: the space XTest motion events use.
struct DesktopGeometry {
    quint32 displayID = 0;
    QRectF bounds;

    // Maps normalised coordinates to a root point: 0 is the first pixel, 1 the last one.
    QPointF point(double x, double y) const;
};

} // namespace vld
