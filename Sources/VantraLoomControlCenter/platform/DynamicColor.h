#pragma once

#include <QColor>
#include <QPalette>

namespace vl {

// A colour with a light and a dark variant, resolved when it is drawn: the appearance is the
// palette's (Theme::isDark), so a palette change recolours without rebuilding anything.
struct DynamicColor {
    QColor light;
    QColor dark;

    static DynamicColor fixed(const QColor& color) { return {color, color}; }
    static DynamicColor rgb(unsigned light, unsigned dark) {
        return {QColor::fromRgb(light), QColor::fromRgb(dark)};
    }

    QColor resolve(bool isDark) const { return isDark ? dark : light; }
    QColor resolve(const QPalette& palette) const;
    DynamicColor withAlpha(qreal alpha) const;

    friend bool operator==(const DynamicColor&, const DynamicColor&) = default;
};

} // namespace vl
