#pragma once

#include "platform/ElidedLabel.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QLabel>
#include <QToolTip>

namespace vltest {

// Whether `label` shows the whole of its text at its current size, as a reader sees it: laid out at
// the label's width (wrapped where the label wraps) the text fits the label, and a label that
// leaves text out has left nothing out.
inline bool showsWholeText(const QLabel& label) {
    const QRect area = label.contentsRect();
    const QFontMetrics metrics = label.fontMetrics();
    const QRect needed =
        label.wordWrap()
            ? metrics.boundingRect(QRect(0, 0, area.width(), 1 << 20), Qt::TextWordWrap, label.text())
            : QRect(0, 0, metrics.horizontalAdvance(label.text()), metrics.height());
    if (needed.width() > area.width() || needed.height() > area.height()) {
        return false;
    }
    // What an eliding label draws has an ellipsis more than its text where it left text out.
    const auto* eliding = qobject_cast<const vl::ElidedLabel*>(&label);
    const QChar ellipsis(0x2026);
    return !eliding || eliding->shownText().count(ellipsis) == label.text().count(ellipsis);
}

// Whether the label's text stands on one line of it: measured exactly, not in advances rounded to
// whole pixels, and for an eliding label in the lines it draws.
inline bool showsOnOneLine(const QLabel& label) {
    const auto* eliding = qobject_cast<const vl::ElidedLabel*>(&label);
    if (eliding && eliding->shownText().contains(QLatin1Char('\n'))) {
        return false;
    }
    return QFontMetricsF(label.font(), &label).horizontalAdvance(label.text()) <=
               label.contentsRect().width() &&
           showsWholeText(label);
}

// The tooltip that hovering over the middle of `widget` shows; empty when none shows.
inline QString hoverToolTip(QWidget& widget) {
    QToolTip::hideText();
    const QPoint at = widget.rect().center();
    QHelpEvent event(QEvent::ToolTip, at, widget.mapToGlobal(at));
    QApplication::sendEvent(&widget, &event);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

} // namespace vltest
