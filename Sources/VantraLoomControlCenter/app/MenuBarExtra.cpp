#include "app/MenuBarExtra.h"

#include "app/ControlCenterModel.h"
#include "app/VantraLoomControlCenterApp.h"
#include "platform/Symbols.h"
#include "platform/WindowActivation.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QWidget>

namespace vl {

MenuBarExtra::MenuBarExtra(ControlCenterModel& model, QWidget& mainWindow, Actions actions, QObject* parent)
    : QObject(parent), m_model(model), m_mainWindow(&mainWindow), m_actions(std::move(actions)) {
    // The tray's menu names no keys: none of them works without a window of the application.
    m_menu.addAction(QStringLiteral("打开 VantraLoom"), this, [this] { showMainWindow(); });
    m_menu.addAction(QStringLiteral("新建对话…"), this, [this] { m_actions.newSession(); });
    m_menu.addAction(QStringLiteral("设置…"), this, [this] { m_actions.openSettings(); });
    m_menu.addSeparator();
    m_menu.addAction(QStringLiteral("退出 VantraLoom"), this, [this] { m_actions.quit(); });
    m_tray.setContextMenu(&m_menu);

    connect(&m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            showMainWindow();
        }
    });
    connect(&m_model, &ControlCenterModel::agentsChanged, this, &MenuBarExtra::updateLabel);
    // The icon is redrawn when the desktop switches between light and dark.
    qApp->installEventFilter(this);
    updateLabel();
}

MenuBarExtra::~MenuBarExtra() {
    qApp->removeEventFilter(this);
}

void MenuBarExtra::start() {
    QApplication::setQuitOnLastWindowClosed(false);
    connect(qApp, &QGuiApplication::lastWindowClosed, this, &MenuBarExtra::lastWindowClosed);
    // Asked once: asked again later, Qt's D-Bus tray answers that there is none while its own
    // icon is in the tray.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray.show();
    }
}

void MenuBarExtra::lastWindowClosed() {
    if (!m_tray.isVisible()) {
        m_actions.quit();
    }
}

void MenuBarExtra::showMainWindow(quint32 userTime) {
    if (!m_mainWindow) {
        return;
    }
    WindowActivation::bringForward(*m_mainWindow, userTime);
}

void MenuBarExtra::updateLabel() {
    m_tray.setIcon(
        icon(VantraLoomControlCenterApp::menuBarSymbol(m_model.agents()), QApplication::palette()));
    m_tray.setToolTip(m_model.menuTitle());
}

bool MenuBarExtra::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
        updateLabel();
    }
    return QObject::eventFilter(watched, event);
}

QIcon MenuBarExtra::icon(const QString& symbol, const QPalette& palette) {
    const QIcon glyph = Symbols::icon(symbol, palette.color(QPalette::WindowText));
    const QIcon outline = Symbols::icon(symbol, palette.color(QPalette::Window));
    QIcon result;
    for (const int side : {16, 22, 24, 32, 48}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        // The outline is the glyph's shape spread by a pixel each way (two at the larger sizes).
        const int inner = side - 4;
        const int spread = side >= 32 ? 2 : 1;
        const QPixmap halo = outline.pixmap(inner, inner);
        for (int dx = -spread; dx <= spread; ++dx) {
            for (int dy = -spread; dy <= spread; ++dy) {
                painter.drawPixmap(2 + dx, 2 + dy, halo);
            }
        }
        painter.drawPixmap(2, 2, glyph.pixmap(inner, inner));
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}

} // namespace vl
