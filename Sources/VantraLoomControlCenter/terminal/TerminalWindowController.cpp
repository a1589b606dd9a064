#include "terminal/TerminalWindowController.h"

#include "terminal/TerminalSessionController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QStyle>

namespace vl {

TerminalWindowController::TerminalWindowController(std::unique_ptr<TerminalSessionController> session,
                                                   QWidget* parent)
    : QMainWindow(parent), m_session(std::move(session)) {
    resize(960, 660);
    setMinimumSize(600, 360);
    setWindowTitle(titleFor(*m_session));
    setCentralWidget(m_session->view());
    // The view may come from another window that hid it on the way out.
    m_session->view()->show();

    m_session->mayTakeFocus = [] { return true; };
    QPointer<TerminalWindowController> weak(this);
    m_session->onSurfaceChange = [weak] {
        if (weak) {
            weak->applySurfaceAppearance();
        }
    };
    applySurfaceAppearance();
    setFocusProxy(nullptr);
    placeOnScreen();
}

namespace {

// The terminal windows in the order they were opened; the newest cascades from the last one.
QList<QPointer<TerminalWindowController>>& openedWindows() {
    static QList<QPointer<TerminalWindowController>> windows;
    return windows;
}

} // namespace

QRect TerminalWindowController::cascadedFrame(const std::optional<QRect>& previous, QSize size,
                                              const QRect& available) {
    size = size.boundedTo(available.size());
    QRect frame(QPoint(), size);
    if (!previous) {
        frame.moveCenter(available.center());
    } else {
        frame.moveTopLeft(previous->topLeft() + QPoint(cascadeStep, cascadeStep));
        // Past the screen's edge the cascade starts again at the top left corner.
        if (!available.contains(frame)) {
            frame.moveTopLeft(available.topLeft());
        }
    }
    return frame;
}

void TerminalWindowController::placeOnScreen() {
    QList<QPointer<TerminalWindowController>>& windows = openedWindows();
    windows.removeIf([](const QPointer<TerminalWindowController>& window) { return window.isNull(); });
    std::optional<QRect> previous;
    // The frame is not known before the window is shown: the last window's decoration stands in.
    QSize decoration;
    const QScreen* screen = QGuiApplication::primaryScreen();
    for (auto it = windows.crbegin(); it != windows.crend(); ++it) {
        if ((*it)->isVisible()) {
            previous = (*it)->frameGeometry();
            decoration = previous->size() - (*it)->size();
            screen = (*it)->screen();
            break;
        }
    }
    windows.append(this);
    if (!screen) {
        return;
    }
    const QRect frame = cascadedFrame(previous, size() + decoration, screen->availableGeometry());
    resize(frame.size() - decoration);
    move(frame.topLeft());
}

TerminalWindowController::~TerminalWindowController() {
    if (m_session && m_session->view() && m_session->view()->parent() == this) {
        // The session's view is this window's child: it goes with the window.
        m_session->view()->setParent(nullptr);
    }
    m_session.reset();
}

QString TerminalWindowController::titleFor(const TerminalSessionController& session) {
    QStringList parts;
    if (session.connection()) {
        parts.append(session.connection()->displayName());
    }
    const std::optional<QString>& workspace = session.agent().workspace;
    parts.append(workspace && !workspace->isEmpty() ? *workspace : session.agent().sessionId);
    return session.agent().displayName() + QStringLiteral(" — ") + parts.join(QStringLiteral(" · "));
}

std::unique_ptr<TerminalSessionController> TerminalWindowController::takeSession() {
    if (m_session && m_session->view()) {
        takeCentralWidget();
        m_session->view()->setParent(nullptr);
    }
    if (m_session) {
        m_session->onSurfaceChange = nullptr;
    }
    return std::move(m_session);
}

bool TerminalWindowController::usesConnection(const std::optional<ConnectionSettings>& settings) const {
    return m_session && m_session->usesConnection(settings);
}

void TerminalWindowController::showTerminalForSession() {
    if (m_session) {
        m_session->selectChat(false);
    }
}

void TerminalWindowController::showChatForSession() {
    if (m_session) {
        m_session->selectChat(true);
    }
}

void TerminalWindowController::showChangesForSession() {
    if (m_session) {
        m_session->openChanges();
    }
}

void TerminalWindowController::applySurfaceAppearance() {
    if (!m_session) {
        return;
    }
    // The terminal surface is dark whatever the desktop; the chat surface follows the desktop.
    QPalette palette = QApplication::palette();
    if (!m_session->isShowingChat()) {
        const QColor background = QColor::fromRgbF(0.065f, 0.065f, 0.065f);
        palette.setColor(QPalette::Window, background);
        palette.setColor(QPalette::WindowText, QColor::fromRgbF(0.88f, 0.88f, 0.88f));
    }
    setPalette(palette);
}

void TerminalWindowController::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && m_session) {
        m_session->focus();
    }
}

void TerminalWindowController::closeEvent(QCloseEvent* event) {
    QMainWindow::closeEvent(event);
    if (!event->isAccepted() || m_closed) {
        return;
    }
    m_closed = true;
    if (!releasing && m_session) {
        m_session->close();
    }
    if (onClose) {
        onClose();
    }
}

} // namespace vl
