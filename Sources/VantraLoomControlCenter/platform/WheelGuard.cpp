#include "platform/WheelGuard.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QScrollBar>

namespace vl {

void WheelGuard::install(QApplication& application) {
    if (application.findChild<WheelGuard*>(QString(), Qt::FindDirectChildrenOnly)) {
        return;
    }
    application.installEventFilter(new WheelGuard(&application));
    for (QWidget* widget : QApplication::allWidgets()) {
        if (guards(widget)) {
            takeWheelFocusAway(widget);
        }
    }
}

bool WheelGuard::guards(const QWidget* widget) {
    return qobject_cast<const QComboBox*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget) ||
           (qobject_cast<const QAbstractSlider*>(widget) && !qobject_cast<const QScrollBar*>(widget));
}

void WheelGuard::takeWheelFocusAway(QWidget* widget) {
    if (widget->focusPolicy() == Qt::WheelFocus) {
        widget->setFocusPolicy(Qt::StrongFocus);
    }
}

bool WheelGuard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel && event->type() != QEvent::Polish) {
        return false;
    }
    if (!watched->isWidgetType()) {
        return false;
    }
    auto* widget = static_cast<QWidget*>(watched);
    if (!guards(widget)) {
        return false;
    }
    if (event->type() == QEvent::Polish) {
        // Before the control is first shown, and so before any wheel could focus it.
        takeWheelFocusAway(widget);
        return false;
    }
    if (widget->hasFocus()) {
        return false;
    }
    // Taken from the control but left unaccepted, so the application hands the wheel on to the
    // control's parents: the page around it scrolls.
    event->ignore();
    return true;
}

} // namespace vl
