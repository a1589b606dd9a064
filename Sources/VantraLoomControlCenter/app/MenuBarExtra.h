#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>

class QWidget;

namespace vl {

class ControlCenterModel;

// The menu-bar extra where the desktop has a tray: an icon whose tooltip is the menu title, a
// click that brings the main window back, and a menu that opens, creates, sets and quits.
//
// With a tray the application outlives its main window (its monitors, notifications, peer and LAN
// services go on); without one the last window closed ends it.
class MenuBarExtra : public QObject {
    Q_OBJECT

public:
    struct Actions {
        std::function<void()> newSession;
        std::function<void()> openSettings;
        std::function<void()> quit;
    };

    MenuBarExtra(ControlCenterModel& model, QWidget& mainWindow, Actions actions, QObject* parent = nullptr);
    ~MenuBarExtra() override;

    // Shows the icon when the desktop has a tray, and from now on decides what closing the last
    // window does.
    void start();

    QSystemTrayIcon& trayIcon() { return m_tray; }
    QMenu& menu() { return m_menu; }

    // Shows the main window, restored when minimised, raised and active on the desktop the user
    // sees; `userTime` as WindowActivation::bringForward takes it.
    void showMainWindow(quint32 userTime = 0);
    // The last window was closed: quits unless the icon is in a tray.
    void lastWindowClosed();
    // The tray icon of a symbol: drawn in the palette's text colour with an outline in its window
    // colour, so that it stands out on a light panel and on a dark one alike.
    static QIcon icon(const QString& symbol, const QPalette& palette);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateLabel();

    ControlCenterModel& m_model;
    QPointer<QWidget> m_mainWindow;
    Actions m_actions;
    QMenu m_menu;
    QSystemTrayIcon m_tray;
};

} // namespace vl
