#include "platform/CodeGutterView.h"

#include "platform/CodeDocument.h"
#include "platform/CodeSurface.h"
#include "platform/Theme.h"

#include <QPaintEvent>
#include <QPainter>

#include <cmath>

namespace vl {

CodeGutterView::CodeGutterView(CodeSurface* surface, QWidget* parent) : QWidget(parent), surface_(surface) {
    setFont(CodeDocument::gutterFont());
}

void CodeGutterView::update(qsizetype lineCount, std::optional<QStringList> labels) {
    labels_ = std::move(labels);
    QString sample;
    if (labels_ && !labels_->isEmpty()) {
        for (const QString& label : *labels_) {
            if (label.size() > sample.size()) {
                sample = label;
            }
        }
    } else {
        sample = QString::number(std::max<qsizetype>(lineCount, 10));
    }
    const QFontMetricsF metrics(CodeDocument::gutterFont());
    ruleThickness_ = int(std::ceil(metrics.horizontalAdvance(sample) + 18));
    QWidget::update();
}

QString CodeGutterView::labelFor(qsizetype line) const {
    if (!labels_) {
        return QString::number(line + 1);
    }
    return line < labels_->size() ? labels_->at(line) : QString();
}

void CodeGutterView::paintEvent(QPaintEvent* event) {
    if (!surface_) {
        return;
    }
    QPainter painter(this);
    const QPalette& palette = surface_->palette();
    painter.fillRect(rect(), palette.color(QPalette::Base));
    painter.fillRect(QRect(width() - 1, event->rect().top(), 1, event->rect().height()),
                     Theme::separator(palette));
    painter.setFont(CodeDocument::gutterFont());
    painter.setPen(Theme::color(Theme::Tone::secondary, palette));
    const QFontMetricsF metrics(CodeDocument::gutterFont());
    // The gutter and the viewport share their top edge, and every line is one row.
    const int bottom = surface_->viewport()->height();
    const qreal rowHeight = surface_->lineHeight();
    for (qsizetype line = surface_->firstVisibleLine(); line < surface_->lineCount(); ++line) {
        const qreal top = surface_->lineTop(line);
        if (top >= bottom) {
            break;
        }
        const QString label = labelFor(line);
        if (label.isEmpty()) {
            continue;
        }
        const qreal width = metrics.horizontalAdvance(label);
        const qreal y = top + (rowHeight - metrics.height()) / 2 + metrics.ascent();
        painter.drawText(QPointF(ruleThickness_ - width - 8, y), label);
    }
}

} // namespace vl
