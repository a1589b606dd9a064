#pragma once

#include <QRect>
#include <vector>

struct _XDisplay;

namespace vld {

// A pixel of a window that shows on the screen, with the window of its own that shows it.
struct ShownPixel {
    // The corners of what shows, in this order; those of one diagonal are `corner % 3 == 0` and not.
    enum Corner { bottomRight, bottomLeft, topRight, topLeft };
    int x = 0, y = 0;         // in the window's coordinates
    unsigned long window = 0; // the deepest window of its that shows the pixel
    int windowX = 0, windowY = 0;
    Corner corner = bottomRight;
    bool operator==(const ShownPixel&) const = default;
};

// What of `top` lies on the screen and no other window covers (a program draws nothing there
// otherwise, and nothing is reported), in the screen's coordinates. Shapes are taken as their bounding
// rectangles, so a pixel may be left out that shows, never one that does not. Windows of its own in
// `passedOver` count as covering what they show, border and all.
std::vector<QRect> shownRegion(_XDisplay* dpy, unsigned long top,
                               const std::vector<unsigned long>& passedOver = {});

// The corners of `shown`, what shows of `top` as `shownRegion` finds it, each pixel once.
std::vector<ShownPixel> shownPixels(_XDisplay* dpy, unsigned long top, const std::vector<QRect>& shown);

} // namespace vld
