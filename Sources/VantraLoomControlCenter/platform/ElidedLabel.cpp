#include "platform/ElidedLabel.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vl {

namespace {

QString withoutTrailingSpace(QString line) {
    while (!line.isEmpty() && line.back().isSpace()) {
        line.chop(1);
    }
    return line;
}

QTextOption wrapping(QTextOption::WrapMode mode) {
    QTextOption option;
    option.setWrapMode(mode);
    return option;
}

} // namespace

ElidedLabel::ElidedLabel(QWidget* parent, Qt::TextElideMode mode) : QLabel(parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void ElidedLabel::setMaximumLines(int lines) {
    lines_ = std::max(lines, 1);
    // QLabel keeps the size policy's height-for-width in step with its word wrap.
    setWordWrap(lines_ > 1);
    updateGeometry();
    update();
}

ElidedLabel::Layout ElidedLabel::layout(int width) const {
    width = std::max(width, 0);
    const QString whole = text();
    const QFontMetrics metrics = fontMetrics();
    if (lines_ == 1) {
        const QString line = metrics.elidedText(whole, mode_, width);
        return {{line}, {metrics.height()}, line != whole};
    }
    QString flowing = whole;
    flowing.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout text(flowing, font());
    text.setTextOption(wrapping(QTextOption::WrapAtWordBoundaryOrAnywhere));
    Layout shown;
    text.beginLayout();
    for (QTextLine line = text.createLine(); line.isValid(); line = text.createLine()) {
        line.setLineWidth(width);
        if (shown.lines.size() == lines_ - 1) {
            // The last line there is room for takes the rest of the text.
            QString rest = flowing.mid(line.textStart());
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            rest = withoutTrailingSpace(rest);
            const QString last = metrics.elidedText(rest, Qt::ElideRight, width);
            shown.elided = last != rest;
            shown.lines << last;
            shown.heights << int(std::ceil(line.height()));
            break;
        }
        QString part = flowing.mid(line.textStart(), line.textLength());
        part.remove(QChar::LineSeparator);
        shown.lines << withoutTrailingSpace(part);
        shown.heights << int(std::ceil(line.height()));
    }
    text.endLayout();
    return shown;
}

qreal ElidedLabel::naturalWidth() const {
    // Measured by the same layout that breaks the lines, not by the font's advances rounded to
    // whole pixels: a width rounded down from the exact one would break the text it was meant to
    // hold on one line.
    QString flowing = text();
    flowing.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout text(flowing, font());
    text.setTextOption(wrapping(QTextOption::ManualWrap));
    qreal widest = 0;
    text.beginLayout();
    for (QTextLine line = text.createLine(); line.isValid(); line = text.createLine()) {
        line.setLineWidth(QWIDGETSIZE_MAX);
        widest = std::max(widest, line.naturalTextWidth());
    }
    text.endLayout();
    return widest;
}

int ElidedLabel::Layout::height() const {
    return std::accumulate(heights.begin(), heights.end(), 0);
}

int ElidedLabel::marginsWidth() const {
    const QMargins margins = contentsMargins();
    return margins.left() + margins.right() + 2 * margin();
}

int ElidedLabel::marginsHeight() const {
    const QMargins margins = contentsMargins();
    return margins.top() + margins.bottom() + 2 * margin();
}

QString ElidedLabel::shownText() const {
    return layout(contentsRect().width() - 2 * margin()).lines.join(QLatin1Char('\n'));
}

bool ElidedLabel::elided() const {
    return layout(contentsRect().width() - 2 * margin()).elided;
}

QSize ElidedLabel::sizeHint() const {
    if (lines_ == 1) {
        return QLabel::sizeHint();
    }
    const int width = std::min(int(std::ceil(naturalWidth())) + marginsWidth(), maximumWidth());
    return {width, heightForWidth(width)};
}

QSize ElidedLabel::minimumSizeHint() const {
    // Any width will do: the text gives up part of itself instead of the layout giving up room.
    if (lines_ == 1) {
        return {0, QLabel::minimumSizeHint().height()};
    }
    return {0, fontMetrics().height() + marginsHeight()};
}

int ElidedLabel::heightForWidth(int width) const {
    if (lines_ == 1) {
        return QLabel::heightForWidth(width);
    }
    return std::max(layout(width - marginsWidth()).height(), fontMetrics().height()) + marginsHeight();
}

bool ElidedLabel::event(QEvent* event) {
    // A tooltip of the label's own wins; otherwise the whole text, while part of it is left out.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        if (elided()) {
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
        } else {
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
    return QLabel::event(event);
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
    const Layout shown = layout(area.width());
    // Line by line at the heights the layout measured, the block placed as the alignment says.
    int y = area.top();
    if (alignment() & Qt::AlignBottom) {
        y = area.bottom() + 1 - shown.height();
    } else if (alignment() & Qt::AlignVCenter) {
        y = area.top() + (area.height() - shown.height()) / 2;
    }
    const int horizontal = int(alignment() & Qt::AlignHorizontal_Mask);
    for (qsizetype i = 0; i < shown.lines.size(); ++i) {
        const QRect line(area.left(), y, area.width(), shown.heights[i]);
        style()->drawItemText(&painter, line, horizontal | Qt::AlignVCenter, palette(), isEnabled(),
                              shown.lines[i], foregroundRole());
        y += shown.heights[i];
    }
}

} // namespace vl
