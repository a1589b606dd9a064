#include "ShownPixels.h"

#include <QRect>
#include <algorithm>
#include <limits>
#include <optional>

#include <X11/Xlib.h>

namespace vld {
namespace {

// Windows stacked above another that are looked at: more are taken to cover it.
constexpr unsigned maxAbove = 256;

std::vector<QRect> subtract(const std::vector<QRect>& from, const QRect& cut) {
    std::vector<QRect> left;
    for (const QRect& rect : from) {
        const QRect common = rect & cut;
        if (common.isEmpty()) {
            left.push_back(rect);
            continue;
        }
        // Above, below, then left and right of the common part.
        const QRect pieces[] = {
            QRect(QPoint(rect.left(), rect.top()), QPoint(rect.right(), common.top() - 1)),
            QRect(QPoint(rect.left(), common.bottom() + 1), QPoint(rect.right(), rect.bottom())),
            QRect(QPoint(rect.left(), common.top()), QPoint(common.left() - 1, common.bottom())),
            QRect(QPoint(common.right() + 1, common.top()), QPoint(rect.right(), common.bottom())),
        };
        for (const QRect& piece : pieces) {
            if (!piece.isEmpty()) {
                left.push_back(piece);
            }
        }
    }
    return left;
}

std::vector<QRect> intersect(const std::vector<QRect>& from, const QRect& with) {
    std::vector<QRect> left;
    for (const QRect& rect : from) {
        if (const QRect common = rect & with; !common.isEmpty()) {
            left.push_back(common);
        }
    }
    return left;
}

std::optional<Window> parentOf(Display* dpy, Window window) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, window, &root, &parent, &children, &count)) {
        return std::nullopt;
    }
    if (children) {
        XFree(children);
    }
    return parent;
}

// Where `window` lies on the screen, its border left out.
std::optional<QRect> onScreen(Display* dpy, Window window) {
    XWindowAttributes attributes{};
    int x = 0, y = 0;
    Window child = None;
    if (!XGetWindowAttributes(dpy, window, &attributes) ||
        !XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child)) {
        return std::nullopt;
    }
    return QRect(x, y, attributes.width, attributes.height);
}

// What shows of `top` on the screen, in the screen's coordinates.
std::vector<QRect> shownPart(Display* dpy, Window top) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(dpy, top, &attributes) || attributes.map_state != IsViewable) {
        return {};
    }
    const std::optional<QRect> place = onScreen(dpy, top);
    if (!place) {
        return {};
    }
    std::vector<QRect> shown{*place};
    const Window root = DefaultRootWindow(dpy);
    for (Window window = top; window != root && !shown.empty();) {
        const std::optional<Window> parent = parentOf(dpy, window);
        if (!parent) {
            return {};
        }
        // The parent's inside clips it, and its siblings stacked above it cover it.
        const std::optional<QRect> parentPlace =
            *parent == root ? std::optional(QRect(0, 0, DisplayWidth(dpy, DefaultScreen(dpy)),
                                                  DisplayHeight(dpy, DefaultScreen(dpy))))
                            : onScreen(dpy, *parent);
        Window rootReturn = None, grandparent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (!parentPlace || !XQueryTree(dpy, *parent, &rootReturn, &grandparent, &children, &count)) {
            return {};
        }
        shown = intersect(shown, *parentPlace);
        const Window* end = children + count;
        const Window* self = std::find(static_cast<const Window*>(children), end, window);
        unsigned looked = 0;
        for (const Window* above = self == end ? end : self + 1; above != end && !shown.empty(); ++above) {
            XWindowAttributes sibling{};
            if (++looked > maxAbove) {
                shown.clear();
                break;
            }
            if (XGetWindowAttributes(dpy, *above, &sibling) && sibling.map_state == IsViewable &&
                sibling.c_class == InputOutput) {
                shown = subtract(shown, QRect(parentPlace->x() + sibling.x, parentPlace->y() + sibling.y,
                                              sibling.width + 2 * sibling.border_width,
                                              sibling.height + 2 * sibling.border_width));
            }
        }
        if (children) {
            XFree(children);
        }
        window = *parent;
    }
    return shown;
}

// The deepest window of `top` that shows its pixel (`x`, `y`); nothing where a border shows it.
std::optional<ShownPixel> showing(Display* dpy, Window top, int x, int y) {
    ShownPixel pixel{x, y, top, x, y};
    for (bool deeper = true; deeper;) {
        deeper = false;
        Window rootReturn = None, parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(dpy, pixel.window, &rootReturn, &parent, &children, &count)) {
            return std::nullopt;
        }
        // The topmost child that holds the pixel shows it.
        for (unsigned i = count; i-- > 0;) {
            XWindowAttributes child{};
            if (!XGetWindowAttributes(dpy, children[i], &child) || child.map_state != IsViewable) {
                continue;
            }
            const int inside = child.border_width;
            const QRect outer(child.x, child.y, child.width + 2 * inside, child.height + 2 * inside);
            if (!outer.contains(pixel.windowX, pixel.windowY) || child.c_class != InputOutput) {
                continue;
            }
            if (!QRect(child.x + inside, child.y + inside, child.width, child.height)
                     .contains(pixel.windowX, pixel.windowY)) {
                XFree(children);
                return std::nullopt;
            }
            pixel.window = children[i];
            pixel.windowX -= child.x + inside;
            pixel.windowY -= child.y + inside;
            deeper = true;
            break;
        }
        if (children) {
            XFree(children);
        }
    }
    return pixel;
}

} // namespace

std::vector<QRect> shownRegion(Display* dpy, unsigned long top,
                               const std::vector<unsigned long>& passedOver) {
    std::vector<QRect> shown = shownPart(dpy, top);
    for (const unsigned long window : passedOver) {
        XWindowAttributes attributes{};
        if (shown.empty() || !XGetWindowAttributes(dpy, window, &attributes) ||
            attributes.map_state != IsViewable) {
            continue;
        }
        if (const std::optional<QRect> inside = onScreen(dpy, window)) {
            const int border = attributes.border_width;
            shown = subtract(shown, inside->adjusted(-border, -border, border, border));
        }
    }
    return shown;
}

std::vector<ShownPixel> shownPixels(Display* dpy, unsigned long top, const std::vector<QRect>& shown) {
    if (shown.empty()) {
        return {};
    }
    const std::optional<QRect> place = onScreen(dpy, top);
    if (!place) {
        return {};
    }
    auto lowest = [](const QRect& a, const QRect& b) { return a.bottom() < b.bottom(); };
    auto highest = [](const QRect& a, const QRect& b) { return a.top() > b.top(); };
    const QRect& low = *std::max_element(shown.begin(), shown.end(), lowest);
    const QRect& high = *std::max_element(shown.begin(), shown.end(), highest);
    auto rightmostAt = [&](int y) {
        int right = std::numeric_limits<int>::min(), left = std::numeric_limits<int>::max();
        for (const QRect& rect : shown) {
            if (y >= rect.top() && y <= rect.bottom()) {
                right = std::max(right, rect.right());
                left = std::min(left, rect.left());
            }
        }
        return std::pair{left, right};
    };
    const auto [lowLeft, lowRight] = rightmostAt(low.bottom());
    const auto [highLeft, highRight] = rightmostAt(high.top());
    // Corners only: a program redraws what it shows inside at once as it reads keys (a character
    // echoed, a line scrolled), and such a drawing might pass for an answer. The bottom right first:
    // a terminal's scrolling, a text's cursor and most redrawing of a program's own accord spare it.
    const QPoint corners[] = {
        {lowRight, low.bottom()}, {lowLeft, low.bottom()}, {highRight, high.top()}, {highLeft, high.top()}};
    std::vector<ShownPixel> pixels;
    for (int corner = 0; corner < 4; ++corner) {
        std::optional<ShownPixel> pixel =
            showing(dpy, top, corners[corner].x() - place->x(), corners[corner].y() - place->y());
        if (pixel && std::none_of(pixels.begin(), pixels.end(), [&](const ShownPixel& other) {
                return other.x == pixel->x && other.y == pixel->y;
            })) {
            pixel->corner = static_cast<ShownPixel::Corner>(corner);
            pixels.push_back(*pixel);
        }
    }
    return pixels;
}

} // namespace vld
