#pragma once

#include "Shared/profile/ConnectionSettings.h"

#include <QDialog>
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QToolButton;

namespace vl {

class MacRemoteDesktopSession;

// The login sheet: only its two buttons end it. Escape runs "取消"; closing it otherwise does
// nothing.
class DesktopLoginSheet : public QDialog {
    Q_OBJECT
public:
    explicit DesktopLoginSheet(QWidget* parent);

    QLabel* title;
    QLineEdit* username;
    QLineEdit* password;
    QCheckBox* remember;
    QPushButton* cancelButton;
    QPushButton* loginButton;

    std::function<void()> onCancel;
    std::function<void()> onLogin;

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
};

// One remote-desktop viewer window: toolbar, the session's page, text bar, login sheet and notice.
// Everything it shows comes from its session's published state, and everything the user does is
// handed to the session; the window never talks to the relay, the page or the keychain itself.
class MacRemoteDesktopWindow : public QMainWindow {
    Q_OBJECT
public:
    // `pageLocation` is for tests; the application's page is the default.
    explicit MacRemoteDesktopWindow(const ConnectionSettings& profile,
                                    std::function<QUrl()> pageLocation = {}, QWidget* parent = nullptr);
    ~MacRemoteDesktopWindow() override;

    MacRemoteDesktopSession* session() const { return m_session.get(); }
    // Called once when the window closes, after the session has been closed.
    std::function<void()> onClose;

    // The step of the zoom buttons: 25 within 100 to 600.
    static qint64 zoomedOut(qint64 zoom) { return std::max<qint64>(zoom - 25, 100); }
    static qint64 zoomedIn(qint64 zoom) { return std::min<qint64>(zoom + 25, 600); }

    // The text bar's submit and the sheet's login, as the keys and buttons run them.
    void submit();
    void login();
    void cancelLogin();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* makeToolbar();
    QWidget* makeTextBar();
    void refresh();
    void showNotice();

    std::unique_ptr<MacRemoteDesktopSession> m_session;
    QComboBox* m_displays;
    QToolButton* m_previous;
    QToolButton* m_overview;
    QToolButton* m_next;
    QToolButton* m_zoomOut;
    QPushButton* m_zoom;
    QToolButton* m_zoomIn;
    QComboBox* m_fps;
    QToolButton* m_more;
    QLineEdit* m_text;
    QPushButton* m_sendText;
    QPushButton* m_reconnect;
    QLabel* m_status;
    DesktopLoginSheet* m_sheet;
    QPointer<QMessageBox> m_noticeBox;
    bool m_closed = false;
    bool m_lastNeedsLogin = false;
};

} // namespace vl
