#include "DesktopGeometry.h"

#include "DesktopFailure.h"

#include <algorithm>
#include <cmath>

namespace vld {

QPointF DesktopGeometry::point(double x, double y) const {
    const bool inRange = std::isfinite(x) && std::isfinite(y) && x >= 0 && x <= 1 && y >= 0 && y <= 1;
    if (!inRange || !(bounds.width() > 0) || !(bounds.height() > 0)) {
        throw DesktopFailure("Invalid normalized display coordinates");
    }
    return {bounds.x() + x * std::max(bounds.width() - 1, 0.0),
            bounds.y() + y * std::max(bounds.height() - 1, 0.0)};
}

} // namespace vld
