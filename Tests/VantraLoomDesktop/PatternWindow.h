#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>
#include <memory>
#include <vector>

namespace vld {
class XConnection;
}

namespace vldtest {

// A small X client that covers the screen with coloured rectangles, so captures have a known picture.
class PatternWindow {
public:
    struct Patch {
        QRect rect;
        QColor color;
    };

    PatternWindow(const QString& display, const std::vector<Patch>& patches);
    ~PatternWindow();

    bool shown() const;
    // Repaints one patch in a new colour and waits until the server has done it.
    void repaint(std::size_t index, const QColor& color);
    vld::XConnection& connection() { return *x; }

    // Four quadrants of a `width` x `height` screen: red, green, blue, white.
    static std::vector<Patch> quadrants(int width, int height);

private:
    std::unique_ptr<vld::XConnection> x;
    std::vector<unsigned long> windows;
};

// Whether `image` holds `color` around the middle of `rect` (scaled by `scale`), within JPEG error.
bool looksLike(const QImage& image, const QRect& rect, double scale, const QColor& color);

} // namespace vldtest
