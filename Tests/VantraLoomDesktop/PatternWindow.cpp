#include "PatternWindow.h"

#include "XConnection.h"

#include <QImage>
#include <cstdlib>

#include <X11/Xlib.h>

namespace vldtest {

PatternWindow::PatternWindow(const QString& display, const std::vector<Patch>& patches)
    : x(vld::XConnection::open(display.toLatin1().constData())) {
    if (!x) {
        return;
    }
    Display* dpy = x->display();
    // The pointer goes to the corner, where no test looks, so the drawn cursor stays out of the way.
    XWarpPointer(dpy, None, x->root(), 0, 0, 0, 0, 0, 0);
    for (const Patch& patch : patches) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = patch.color.rgb() & 0xffffff;
        const Window window = XCreateWindow(
            dpy, x->root(), patch.rect.x(), patch.rect.y(), patch.rect.width(), patch.rect.height(), 0,
            CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(dpy, window);
        windows.push_back(window);
    }
    XSync(dpy, False);
}

PatternWindow::~PatternWindow() {
    if (x && !x->lost()) {
        for (unsigned long window : windows) {
            XDestroyWindow(x->display(), window);
        }
        XSync(x->display(), False);
    }
}

bool PatternWindow::shown() const {
    return x && !windows.empty();
}

void PatternWindow::repaint(std::size_t index, const QColor& color) {
    Display* dpy = x->display();
    XSetWindowBackground(dpy, windows.at(index), color.rgb() & 0xffffff);
    XClearWindow(dpy, windows.at(index));
    XSync(dpy, False);
}

std::vector<PatternWindow::Patch> PatternWindow::quadrants(int width, int height) {
    const int w = width / 2, h = height / 2;
    return {{QRect(0, 0, w, h), Qt::red},
            {QRect(w, 0, width - w, h), Qt::green},
            {QRect(0, h, w, height - h), Qt::blue},
            {QRect(w, h, width - w, height - h), Qt::white}};
}

bool looksLike(const QImage& image, const QRect& rect, double scale, const QColor& color) {
    const QRect inner(int(rect.x() * scale + rect.width() * scale / 4),
                      int(rect.y() * scale + rect.height() * scale / 4), int(rect.width() * scale / 2),
                      int(rect.height() * scale / 2));
    for (const QPoint& point : {inner.topLeft(), inner.center(), inner.bottomRight()}) {
        const QColor seen = image.pixelColor(point);
        if (std::abs(seen.red() - color.red()) > 24 || std::abs(seen.green() - color.green()) > 24 ||
            std::abs(seen.blue() - color.blue()) > 24) {
            return false;
        }
    }
    return true;
}

} // namespace vldtest
