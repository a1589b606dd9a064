#include "platform/TransientParent.h"

#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

namespace vl {

namespace {

// Qt hands the transient parent to the window manager on X only for dialog-like windows and
// only as it maps the window; an application window (Qt::Window) never gets WM_TRANSIENT_FOR,
// and mapping it drops one written before. So it is written here, once the window is mapped.
void writeToX(QWidget& window) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    QWindow* handle = window.windowHandle();
    if (!connection || !handle || !window.isVisible())
        return;
    const auto id = xcb_window_t(handle->winId());
    if (const QWindow* parent = handle->transientParent()) {
        const auto parentId = xcb_window_t(parent->winId());
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW,
                            32, 1, &parentId);
    } else {
        xcb_delete_property(connection, id, XCB_ATOM_WM_TRANSIENT_FOR);
    }
    xcb_flush(connection);
}

const QString watchName = QStringLiteral("vl.transientParentWatch");

// Writes it after each show: the show event comes before the window is mapped.
class ShowWatch : public QObject {
public:
    explicit ShowWatch(QWidget& window) : QObject(&window) {
        setObjectName(watchName);
        window.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched == parent()) {
            QMetaObject::invokeMethod(
                this, [this] { writeToX(*static_cast<QWidget*>(parent())); }, Qt::QueuedConnection);
        }
        return false;
    }
};

} // namespace

void TransientParent::set(QWidget& window, QWidget* owner) {
    window.createWinId();
    QWindow* parent = nullptr;
    if (owner) {
        owner->window()->createWinId();
        parent = owner->window()->windowHandle();
    }
    window.windowHandle()->setTransientParent(parent);
    if (!window.findChild<QObject*>(watchName, Qt::FindDirectChildrenOnly))
        new ShowWatch(window);
    writeToX(window);
}

} // namespace vl
