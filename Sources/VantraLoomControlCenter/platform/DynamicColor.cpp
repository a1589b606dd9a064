#include "platform/DynamicColor.h"

#include "platform/Theme.h"

namespace vl {

QColor DynamicColor::resolve(const QPalette& palette) const {
    return resolve(Theme::isDark(palette));
}

DynamicColor DynamicColor::withAlpha(qreal alpha) const {
    DynamicColor color = *this;
    color.light.setAlphaF(alpha);
    color.dark.setAlphaF(alpha);
    return color;
}

} // namespace vl
