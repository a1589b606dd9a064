#pragma once

#include <QObject>

class QApplication;
class QWidget;

namespace vl {

// Combo boxes, spin boxes and sliders take the mouse wheel only while they have the keyboard focus:
// a wheel that scrolls a page across them scrolls the page and changes (and saves) nothing. The
// wheel no longer gives them the focus either; a click or Tab does. One guard watches the whole
// application, so controls made anywhere, later included, follow the rule.
class WheelGuard : public QObject {
    Q_OBJECT
public:
    // Installs the guard on the application once; later calls do nothing.
    static void install(QApplication& application);
    // Whether the wheel is guarded on `widget`: a combo box, spin box or slider (scroll bars scroll).
    static bool guards(const QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
    static void takeWheelFocusAway(QWidget* widget);
};

} // namespace vl
