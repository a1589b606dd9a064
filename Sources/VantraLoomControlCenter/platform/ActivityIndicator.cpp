#include "platform/ActivityIndicator.h"

#include "platform/Theme.h"

#include <QPainter>
#include <QTimerEvent>

namespace vl {

namespace {
constexpr int spokes = 8;
}

ActivityIndicator::ActivityIndicator(QWidget* parent) : QWidget(parent) {
    setFixedSize(sizeHint());
    setAccessibleName(QStringLiteral("progress"));
}

void ActivityIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF center = QRectF(rect()).center();
    const qreal outer = qMin(width(), height()) / 2.0 - 1;
    QColor color = Theme::color(Theme::Tone::secondary, palette());
    for (int i = 0; i < spokes; ++i) {
        // The spoke the animation is at is darkest; the ones behind it fade out.
        const int age = (m_step - i + spokes) % spokes;
        color.setAlphaF(1.0 - age * 0.8 / spokes);
        painter.setPen(QPen(color, outer / 4, Qt::SolidLine, Qt::RoundCap));
        painter.save();
        painter.translate(center);
        painter.rotate(i * 360.0 / spokes);
        painter.drawLine(QPointF(0, -outer * 0.45), QPointF(0, -outer));
        painter.restore();
    }
}

void ActivityIndicator::showEvent(QShowEvent*) {
    if (!m_timer) {
        m_timer = startTimer(100);
    }
}

void ActivityIndicator::hideEvent(QHideEvent*) {
    if (m_timer) {
        killTimer(m_timer);
        m_timer = 0;
    }
}

void ActivityIndicator::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_timer) {
        m_step = (m_step + 1) % spokes;
        update();
    }
}

} // namespace vl
