#include "desktop/MacRemoteDesktopWindow.h"

#include "desktop/MacRemoteDesktopSession.h"
#include "platform/ElidedLabel.h"
#include "platform/Symbols.h"
#include "platform/WebView.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

namespace vl {

namespace {

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QToolButton* symbolButton(const QString& symbol, const QString& tooltip, const QString& name) {
    auto* button = new QToolButton;
    button->setIcon(Symbols::icon(symbol));
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    button->setObjectName(name);
    return button;
}

// Selects the entry standing for `value` without reporting it as the user's choice.
void selectQuietly(QComboBox* box, const QVariant& value) {
    const QSignalBlocker blocker(box);
    box->setCurrentIndex(box->findData(value));
}

} // namespace

// ---- login sheet

DesktopLoginSheet::DesktopLoginSheet(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("loginSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    setFixedWidth(370);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);
    title = new QLabel;
    title->setTextFormat(Qt::PlainText);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    username = new QLineEdit;
    username->setPlaceholderText(QStringLiteral("电脑用户名"));
    username->setObjectName(QStringLiteral("username"));
    password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    password->setPlaceholderText(QStringLiteral("密码"));
    password->setObjectName(QStringLiteral("password"));
    remember = new QCheckBox(QStringLiteral("记住密码"));
    remember->setChecked(true);
    auto* caption = new QLabel(QStringLiteral("验证成功后保存在本机密钥环中，仅用于这台 Host 的当前连接。"));
    caption->setWordWrap(true);
    caption->setForegroundRole(QPalette::PlaceholderText);
    QFont small = caption->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    caption->setFont(small);
    cancelButton = new QPushButton(QStringLiteral("取消"));
    cancelButton->setAutoDefault(false);
    loginButton = new QPushButton(QStringLiteral("登录"));
    loginButton->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton);
    buttons->addWidget(loginButton);
    layout->addWidget(title);
    layout->addWidget(username);
    layout->addWidget(password);
    layout->addWidget(remember);
    layout->addWidget(caption);
    layout->addLayout(buttons);
    connect(password, &QLineEdit::textChanged, this,
            [this](const QString& text) { loginButton->setEnabled(!text.isEmpty()); });
    loginButton->setEnabled(false);
    connect(cancelButton, &QPushButton::clicked, this, [this] {
        if (onCancel) {
            onCancel();
        }
    });
    connect(loginButton, &QPushButton::clicked, this, [this] {
        if (onLogin) {
            onLogin();
        }
    });
    connect(password, &QLineEdit::returnPressed, this, [this] {
        if (onLogin) {
            onLogin();
        }
    });
}

void DesktopLoginSheet::reject() {
    // Escape: the same as "取消".
    if (onCancel) {
        onCancel();
    }
}

void DesktopLoginSheet::closeEvent(QCloseEvent* event) {
    // Only the two buttons end the sheet; the session hides it through needsLogin.
    event->ignore();
}

// ---- window

MacRemoteDesktopWindow::MacRemoteDesktopWindow(const ConnectionSettings& profile,
                                               std::function<QUrl()> pageLocation, QWidget* parent)
    : QMainWindow(parent),
      m_session(std::make_unique<MacRemoteDesktopSession>(
          profile, pageLocation ? std::move(pageLocation)
                                : std::function<QUrl()>(&MacRemoteDesktopSession::defaultPageLocation))) {
    setWindowTitle(QStringLiteral("远程桌面 · ") + profile.displayName());
    setMinimumSize(760, 480);
    resize(1100, 760);

    auto* content = new QWidget;
    content->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeToolbar());
    layout->addWidget(divider());
    layout->addWidget(m_session->web(), 1);
    layout->addWidget(divider());
    layout->addWidget(makeTextBar());
    setCentralWidget(content);

    m_sheet = new DesktopLoginSheet(this);
    m_sheet->title->setText(QStringLiteral("登录 ") + m_session->profile.displayName());
    m_sheet->onCancel = [this] { cancelLogin(); };
    m_sheet->onLogin = [this] { login(); };

    connect(m_session.get(), &MacRemoteDesktopSession::changed, this, &MacRemoteDesktopWindow::refresh);
    refresh();

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        move(available.center() - QPoint(width() / 2, height() / 2));
    }
}

MacRemoteDesktopWindow::~MacRemoteDesktopWindow() {
    m_session->disconnect(this);
    m_session->close();
}

QWidget* MacRemoteDesktopWindow::makeToolbar() {
    auto* bar = new QWidget;
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(12);

    m_displays = new QComboBox;
    m_displays->setObjectName(QStringLiteral("displayPicker"));
    m_displays->setAccessibleName(QStringLiteral("显示器"));
    m_displays->setMaximumWidth(190);
    m_displays->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    connect(m_displays, &QComboBox::activated, this, [this](int index) {
        m_session->send(QStringLiteral("display"), m_displays->itemData(index).toLongLong());
        refresh();
    });
    m_previous = symbolButton(QStringLiteral("chevron.left"), QStringLiteral("上一个桌面"),
                              QStringLiteral("previous"));
    m_overview = symbolButton(QStringLiteral("rectangle.3.group"), QStringLiteral("所有桌面"),
                              QStringLiteral("overview"));
    m_next =
        symbolButton(QStringLiteral("chevron.right"), QStringLiteral("下一个桌面"), QStringLiteral("next"));
    connect(m_previous, &QToolButton::clicked, this, [this] { m_session->send(QStringLiteral("previous")); });
    connect(m_overview, &QToolButton::clicked, this, [this] { m_session->send(QStringLiteral("overview")); });
    connect(m_next, &QToolButton::clicked, this, [this] { m_session->send(QStringLiteral("next")); });

    m_zoomOut = symbolButton(QStringLiteral("minus.magnifyingglass"), QStringLiteral("缩小"),
                             QStringLiteral("zoomOut"));
    m_zoom = new QPushButton;
    m_zoom->setObjectName(QStringLiteral("zoom"));
    m_zoom->setToolTip(QStringLiteral("适合窗口"));
    m_zoom->setFlat(true);
    m_zoomIn = symbolButton(QStringLiteral("plus.magnifyingglass"),
                            QStringLiteral("放大；按住 Alt 滚动可移动画面"), QStringLiteral("zoomIn"));
    connect(m_zoomOut, &QToolButton::clicked, this,
            [this] { m_session->send(QStringLiteral("zoom"), zoomedOut(m_session->zoom())); });
    connect(m_zoom, &QPushButton::clicked, this, [this] { m_session->send(QStringLiteral("fit")); });
    connect(m_zoomIn, &QToolButton::clicked, this,
            [this] { m_session->send(QStringLiteral("zoom"), zoomedIn(m_session->zoom())); });

    m_fps = new QComboBox;
    m_fps->setObjectName(QStringLiteral("fpsPicker"));
    m_fps->setAccessibleName(QStringLiteral("刷新率"));
    m_fps->setFixedWidth(135);
    m_fps->addItem(QStringLiteral("10 FPS · 省流"), 10);
    m_fps->addItem(QStringLiteral("20 FPS · 均衡"), 20);
    m_fps->addItem(QStringLiteral("30 FPS · 流畅"), 30);
    connect(m_fps, &QComboBox::activated, this, [this](int index) {
        m_session->send(QStringLiteral("fps"), m_fps->itemData(index).toInt());
        // The picker shows what the page reports, not the wish.
        refresh();
    });

    m_more = symbolButton(QStringLiteral("ellipsis"), QString(), QStringLiteral("more"));
    m_more->setFixedWidth(24);
    m_more->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(m_more);
    menu->setObjectName(QStringLiteral("moreMenu"));
    auto* backends = new QActionGroup(menu);
    QMenu* route = menu->addMenu(QStringLiteral("连接方式"));
    for (const auto& [title, value] :
         {std::pair{QStringLiteral("自动连接"), QStringLiteral("auto")},
          std::pair{QStringLiteral("直接桌面"), QStringLiteral("native")},
          std::pair{QStringLiteral("系统共享 · 锁屏控制"), QStringLiteral("system")}}) {
        QAction* action = route->addAction(title);
        action->setCheckable(true);
        action->setData(value);
        backends->addAction(action);
        connect(action, &QAction::triggered, this, [this, value = value] {
            m_session->send(QStringLiteral("backend"), value);
            refresh();
        });
    }
    connect(menu, &QMenu::aboutToShow, this, [this, backends] {
        for (QAction* action : backends->actions()) {
            action->setChecked(action->data().toString() == m_session->backend());
        }
    });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("忘记桌面密码")), &QAction::triggered, this,
            [this] { m_session->forgetPassword(true); });
    menu->addSeparator();
    for (const auto& [title, code] :
         {std::pair{QStringLiteral("Esc"), 53}, std::pair{QStringLiteral("Tab"), 48},
          std::pair{QStringLiteral("Enter"), 36}}) {
        connect(menu->addAction(title), &QAction::triggered, this,
                [this, code = code] { m_session->send(QStringLiteral("key"), code); });
    }
    m_more->setMenu(menu);

    row->addWidget(m_displays);
    row->addWidget(m_previous);
    row->addWidget(m_overview);
    row->addWidget(m_next);
    row->addSpacing(12);
    row->addStretch(1);
    row->addWidget(m_zoomOut);
    row->addWidget(m_zoom);
    row->addWidget(m_zoomIn);
    row->addWidget(m_fps);
    row->addWidget(m_more);
    return bar;
}

QWidget* MacRemoteDesktopWindow::makeTextBar() {
    auto* bar = new QWidget;
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    m_text = new QLineEdit;
    m_text->setObjectName(QStringLiteral("text"));
    m_text->setPlaceholderText(QStringLiteral("输入文字，支持中文"));
    connect(m_text, &QLineEdit::returnPressed, this, &MacRemoteDesktopWindow::submit);
    connect(m_text, &QLineEdit::textChanged, this, &MacRemoteDesktopWindow::refresh);
    m_sendText = new QPushButton(QStringLiteral("发送"));
    m_sendText->setObjectName(QStringLiteral("sendText"));
    connect(m_sendText, &QPushButton::clicked, this, &MacRemoteDesktopWindow::submit);
    m_reconnect = new QPushButton(QStringLiteral("重新连接"));
    m_reconnect->setObjectName(QStringLiteral("reconnect"));
    connect(m_reconnect, &QPushButton::clicked, this, [this] { m_session->connect(); });
    // A short status stays on one line; a longer one takes two lines of at most 230 and ends in
    // "…" beyond that, with the whole text on hover.
    auto* status = new ElidedLabel(nullptr, Qt::ElideRight);
    status->setObjectName(QStringLiteral("status"));
    status->setMaximumLines(2);
    status->setMaximumWidth(230);
    status->setForegroundRole(QPalette::PlaceholderText);
    QFont caption = status->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    status->setFont(caption);
    m_status = status;
    row->addWidget(m_text, 1);
    row->addWidget(m_sendText);
    row->addWidget(m_reconnect);
    row->addWidget(m_status);
    return bar;
}

void MacRemoteDesktopWindow::refresh() {
    const MacRemoteDesktopSession& s = *m_session;
    const bool connected = s.connected();
    {
        const QSignalBlocker blocker(m_displays);
        m_displays->clear();
        if (s.displays().isEmpty()) {
            m_displays->addItem(QStringLiteral("显示器"), qint64(0));
        }
        for (const MacRemoteDesktopSession::Display& display : s.displays()) {
            m_displays->addItem(display.name, display.id);
        }
    }
    selectQuietly(m_displays, s.displayID());
    m_displays->setEnabled(connected);
    for (QToolButton* button : {m_previous, m_overview, m_next}) {
        button->setEnabled(connected);
    }
    m_zoomOut->setEnabled(connected && s.zoom() > 100);
    m_zoom->setText(QString::number(s.zoom()) + u'%');
    m_zoom->setEnabled(connected);
    m_zoomIn->setEnabled(connected && s.zoom() < 600);
    selectQuietly(m_fps, int(s.fps()));
    m_text->setEnabled(connected);
    m_sendText->setEnabled(connected && !m_text->text().isEmpty());
    m_reconnect->setVisible(s.retry());
    m_status->setText(s.status());

    if (s.needsLogin() != m_lastNeedsLogin) {
        m_lastNeedsLogin = s.needsLogin();
        if (m_lastNeedsLogin) {
            m_sheet->username->setVisible(s.needsUsername());
            m_sheet->open();
        } else {
            m_sheet->username->clear();
            m_sheet->password->clear();
            m_sheet->hide();
        }
    } else if (m_lastNeedsLogin) {
        m_sheet->username->setVisible(s.needsUsername());
    }
    showNotice();
}

void MacRemoteDesktopWindow::showNotice() {
    const std::optional<QString>& notice = m_session->notice();
    if (!notice || m_noticeBox || m_closed) {
        return;
    }
    auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("远程桌面"), *notice,
                                QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("notice"));
    box->setTextFormat(Qt::PlainText);
    box->addButton(QStringLiteral("好"), QMessageBox::AcceptRole);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this] {
        // Any way of dismissing it clears the notice, so the same text can come again.
        m_session->setNotice(std::nullopt);
    });
    m_noticeBox = box;
    box->open();
}

void MacRemoteDesktopWindow::submit() {
    if (!m_session->connected() || m_text->text().isEmpty()) {
        return;
    }
    m_session->send(QStringLiteral("text"), m_text->text());
    m_text->clear();
}

void MacRemoteDesktopWindow::login() {
    const QString password = m_sheet->password->text();
    if (password.isEmpty()) {
        return;
    }
    m_session->submitLogin(m_sheet->username->text().trimmed(), password, m_sheet->remember->isChecked());
    m_sheet->username->clear();
    m_sheet->password->clear();
}

void MacRemoteDesktopWindow::cancelLogin() {
    m_session->setNeedsLogin(false);
    m_session->send(QStringLiteral("cancelLogin"));
    m_sheet->username->clear();
    m_sheet->password->clear();
}

void MacRemoteDesktopWindow::closeEvent(QCloseEvent* event) {
    QMainWindow::closeEvent(event);
    if (!event->isAccepted() || m_closed) {
        return;
    }
    m_closed = true;
    // Only here: a hide event also comes when the window is minimised or its workspace is left, and
    // what the user typed stays for their return.
    m_text->clear();
    m_sheet->username->clear();
    m_sheet->password->clear();
    m_session->close();
    if (onClose) {
        onClose();
    }
}

void MacRemoteDesktopWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        m_session->configureAppearance(palette().color(QPalette::Window).lightness() < 128);
    }
}

} // namespace vl
