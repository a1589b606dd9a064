#pragma once

// Reading a code view back as the user sees it: its rendering, the colour of a line's row, and
// the document a text with control units must look exactly like.
#include "platform/CodeDocument.h"
#include "platform/CodeSurface.h"
#include "platform/CodeTextView.h"

#include <QImage>
#include <QScrollBar>

#include <cmath>

namespace vltest {

inline QImage rendering(vl::CodeTextView& view) {
    return view.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Where a line's row is in a rendering of the whole view.
inline int rowTop(vl::CodeTextView& view, qsizetype line) {
    vl::CodeSurface* surface = view.textView();
    return surface->viewport()->mapTo(&view, QPoint(0, int(std::lround(surface->lineTop(line))))).y();
}

// The colour at the right end of a line's row, past any text: its background as drawn.
inline QColor rowColor(vl::CodeTextView& view, const QImage& image, qsizetype line) {
    vl::CodeSurface* surface = view.textView();
    const QPoint right = surface->viewport()->mapTo(&view, QPoint(surface->viewport()->width() - 3, 0));
    return image.pixelColor(right.x(), rowTop(view, line) + surface->lineHeight() / 2);
}

// A background colour over the view's base colour, as it is painted.
inline QColor blended(const QColor& color, const QColor& base) {
    const qreal a = color.alphaF();
    return QColor::fromRgbF(color.redF() * a + base.redF() * (1 - a),
                            color.greenF() * a + base.greenF() * (1 - a),
                            color.blueF() * a + base.blueF() * (1 - a));
}

inline bool near(const QColor& a, const QColor& b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The gutter's part of a line's row.
inline QImage gutterRow(vl::CodeTextView& view, const QImage& image, qsizetype line) {
    return image.copy(0, rowTop(view, line), view.gutterWidth(), view.textView()->lineHeight());
}

// Where the characters [from, to) are drawn in a rendering of the whole view.
inline QRect textArea(vl::CodeTextView& view, qsizetype from, qsizetype to) {
    vl::CodeSurface* surface = view.textView();
    const QRectF first = surface->offsetRect(from);
    const QRectF last = surface->offsetRect(to);
    const QPoint topLeft = surface->viewport()->mapTo(&view, first.topLeft().toPoint());
    return QRect(topLeft, QSize(int(last.left() - first.left()), surface->lineHeight()));
}

// Whether some pixel of an area is close to a colour (glyph edges are blended, their cores not).
inline bool inkNear(const QImage& image, const QRect& area, const QColor& color, int tolerance = 40) {
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (near(image.pixelColor(x, y), color, tolerance)) {
                return true;
            }
        }
    }
    return false;
}

// How many pixels of an area differ from its background.
inline int inkCount(const QImage& image, const QRect& area, const QColor& background) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            count += near(image.pixelColor(x, y), background, 10) ? 0 : 1;
        }
    }
    return count;
}

} // namespace vltest
