#include "platform/DotView.h"

#include <QPainter>

namespace vl {

DotView::DotView(int size, QColor color, QWidget* parent) : QWidget(parent), m_color(std::move(color)) {
    setFixedSize(size, size);
}

void DotView::setColor(const QColor& color) {
    m_color = color;
    update();
}

void DotView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawEllipse(rect());
}

} // namespace vl
