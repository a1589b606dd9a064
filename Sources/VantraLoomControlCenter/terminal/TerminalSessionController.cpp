#include "terminal/TerminalSessionController.h"

#include "Shared/client/VantraloomClient.h"
#include "Shared/records/NativeTerminalScroll.h"
#include "chat/MacAgentChatSession.h"
#include "chat/MacAgentChatView.h"
#include "chat/MacChatTextView.h"
#include "connections/ConnectionFailure.h"
#include "connections/MacConnectionStore.h"
#include "infrastructure/AppDiagnostics.h"
#include "platform/ActivityIndicator.h"
#include "platform/ApplicationFont.h"
#include "platform/DotView.h"
#include "platform/Paths.h"
#include "platform/Symbols.h"
#include "platform/UUIDText.h"
#include "terminal/AttachmentTerminalView.h"
#include "terminal/TerminalAttachmentBar.h"
#include "terminal/TerminalAttachmentComposer.h"
#include "terminal/TerminalAttachments.h"
#include "terminal/TerminalFileLink.h"
#include "terminal/TerminalStatusView.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace vl {

namespace {

const QString terminalInterrupted = QStringLiteral("终端连接中断");
const QString chatClosedReason = QStringLiteral("对话视图已关闭，无法继续确认；请检查终端");

QColor grey(double level, double alpha = 1) {
    return QColor::fromRgbF(float(level), float(level), float(level), float(alpha));
}

// The dark look of the terminal surface, whatever the desktop's.
QPalette darkPalette(const QPalette& base) {
    QPalette palette = base;
    const QColor text = grey(0.88);
    const QColor secondary = grey(1, 0.55);
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, grey(0.065));
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Base, grey(0.12));
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::Button, grey(0.2));
        palette.setColor(group, QPalette::ButtonText, text);
        palette.setColor(group, QPalette::PlaceholderText, secondary);
        palette.setColor(group, QPalette::ToolTipBase, grey(0.2));
        palette.setColor(group, QPalette::ToolTipText, text);
    }
    palette.setColor(QPalette::Disabled, QPalette::WindowText, grey(1, 0.3));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, grey(1, 0.3));
    palette.setColor(QPalette::Disabled, QPalette::Text, grey(1, 0.3));
    palette.setColor(QPalette::Disabled, QPalette::Button, grey(0.15));
    palette.setColor(QPalette::Disabled, QPalette::Window, grey(0.065));
    return palette;
}

// A filled background of one colour.
class ColorView : public QWidget {
public:
    ColorView(QColor color, QWidget* parent = nullptr) : QWidget(parent), m_color(std::move(color)) {}
    void setColor(const QColor& color) {
        m_color = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), m_color); }

private:
    QColor m_color;
};

// Keeps the overlay on the terminal's rectangle.
class OverlayPin : public QObject {
public:
    OverlayPin(QWidget* target, QWidget* overlay) : QObject(overlay), m_target(target), m_overlay(overlay) {
        target->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Move) {
            m_overlay->setGeometry(m_target->geometry());
        }
        return false;
    }

private:
    QWidget* m_target;
    QWidget* m_overlay;
};

QPushButton* barButton(const QString& title, const QString& symbol, const QString& tooltip, QWidget* parent) {
    auto* button = new QPushButton(Symbols::icon(symbol, grey(0.88)), title, parent);
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

} // namespace

const QColor& TerminalSessionController::orange() {
    static const QColor color(0xFF, 0x9F, 0x0A);
    return color;
}

const QColor& TerminalSessionController::green() {
    static const QColor color(0x30, 0xD1, 0x58);
    return color;
}

TerminalSessionController::TerminalSessionController(AgentRecord agent, std::optional<TerminalLaunch> launch,
                                                     std::optional<ConnectionSettings> connection,
                                                     std::optional<MacNotificationRoute> notificationRoute,
                                                     std::optional<ConnectionSettings> chatConnection,
                                                     SessionUIPreference preference, QObject* parent)
    : QObject(parent), m_launch(std::move(launch)), m_connection(std::move(connection)),
      m_notificationRoute(std::move(notificationRoute)), m_agent(std::move(agent)),
      m_chatConnection(std::move(chatConnection)) {
    m_connectionTimeout = new QTimer(this);
    m_connectionTimeout->setSingleShot(true);
    connect(m_connectionTimeout, &QTimer::timeout, this, [this] {
        remoteDisconnected(
            QStringLiteral("等待终端画面超时。请确认运行中的 Host 已更新、会话仍在线，再点击重连。"),
            QStringLiteral("终端没有响应"));
    });

    m_attachments = new TerminalAttachments(
        m_agent.sessionId, isRemote(), Paths::applicationSupportDirectory() + QStringLiteral("/Attachments"),
        TerminalAttachments::defaultTimeout, this);
    QPointer<TerminalSessionController> weak(this);
    m_attachments->isConnected = [weak] {
        return weak && (weak->isRemote() ? weak->m_sid.has_value() : weak->isLocalChildRunning());
    };
    m_attachments->upload = [weak](const QUuid& id, const TerminalImage& image) {
        if (!weak || !weak->m_sid || !weak->m_client) {
            return false;
        }
        return weak->m_client->sendControl({
            {QStringLiteral("t"), MessagePackValue::fromString(QStringLiteral("session_upload"))},
            {QStringLiteral("id"), MessagePackValue::fromString(UUIDText::string(id))},
            {QStringLiteral("sessionId"), MessagePackValue::fromString(weak->m_agent.sessionId)},
            {QStringLiteral("mime"), MessagePackValue::fromString(image.mime())},
            {QStringLiteral("data"), MessagePackValue::fromBinary(image.data())},
        });
    };
    m_attachments->onChange = [weak] {
        if (weak) {
            weak->attachmentsChanged();
        }
    };

    if (m_chatConnection) {
        m_chatSession =
            std::make_unique<MacAgentChatSession>(m_agent.sessionId, *m_chatConnection, m_notificationRoute);
        m_chatSession->onUnavailable = [weak](const QString& message) {
            if (weak) {
                weak->chatUnavailable(message);
            }
        };
        m_showingChat = preference.startsInChat(m_agent.sessionId, m_agent.source);
    }

    buildViews();
    applySurfaceVisibility();
    if (m_chatView) {
        m_chatView->load();
    }

    if (isRemote() && m_agent.source == QLatin1String("herdr")) {
        m_terminal->remoteScroll = [weak](int lines) {
            if (weak) {
                weak->remoteScroll(lines);
            }
        };
        m_terminal->installEventFilter(this);
    }
    m_terminal->openTerminalLink = [weak](const QString& link) {
        if (weak) {
            weak->openTerminalLink(link);
        }
    };
    m_terminal->writeAttachmentInput = [weak](const QByteArray& bytes) {
        if (!weak) {
            return false;
        }
        if (!weak->isRemote()) {
            if (!weak->isLocalChildRunning()) {
                return false;
            }
            weak->m_terminal->TerminalView::sendToProcess(bytes);
            return true;
        }
        return weak->m_sid && weak->m_client && weak->m_client->sendPTYInput(*weak->m_sid, bytes);
    };
    m_terminal->receiveImages = [weak](const QList<TerminalImageSource>& sources) {
        if (weak) {
            weak->addAttachments(sources);
        }
    };
    m_terminal->submitPendingAttachments = [weak](const QByteArray& enter) {
        if (!weak || weak->m_attachments->items().isEmpty()) {
            return false;
        }
        weak->m_attachments->queueSubmission(enter);
        return true;
    };
    m_terminal->receivedLocalOutput = [weak] {
        if (weak) {
            weak->didReceiveScreen();
        }
    };
    m_connectionStatus->onRetry = [weak] {
        if (weak && !weak->isLocalChildRunning() && !weak->m_client) {
            weak->startClient();
            weak->focus();
        }
    };
    connect(m_terminal, &TerminalView::processTerminated, this,
            &TerminalSessionController::processTerminated);
    if (isRemote()) {
        m_terminal->setSendHandler([weak](const QByteArray& bytes) {
            if (weak) {
                weak->sendInput(bytes);
            }
        });
        connect(m_terminal, &TerminalView::sizeChanged, this, &TerminalSessionController::sizeChanged);
        connect(m_terminal, &TerminalView::bell, this, [] { QApplication::beep(); });
    }

    QFont font = ApplicationFont::fixedFont();
    font.setPointSizeF(14);
    font.setWeight(QFont::Normal);
    m_terminal->setTerminalFont(font);
    m_terminal->setForegroundColor(grey(0.88));
    m_terminal->setBackgroundColor(grey(0.065));
    m_terminal->setCursorColor(green());
    m_terminal->setAccessibleName(QStringLiteral("VantraLoom interactive terminal"));
}

TerminalSessionController::~TerminalSessionController() {
    m_connectionTimeout->stop();
    if (m_client) {
        m_client->setListener(nullptr);
        m_client->disconnect();
        m_client.reset();
    }
    // The view (and the child on its terminal) goes with the session unless a window still holds
    // it, in which case the window deletes it.
    if (m_view && !m_view->parent()) {
        delete m_view.data();
    }
}

void TerminalSessionController::buildViews() {
    m_view = new QWidget();
    auto* rootLayout = new QVBoxLayout(m_view);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    rootLayout->setSpacing(0);

    auto* container = new ColorView(grey(0.065), m_view);
    m_terminalContainer = container;
    container->setPalette(darkPalette(container->palette()));
    container->setAutoFillBackground(false);
    rootLayout->addWidget(container);

    if (m_chatSession) {
        m_chatView = new MacAgentChatView(*m_chatSession, m_view);
        m_chatSurface = m_chatView;
        QPointer<TerminalSessionController> weak(this);
        m_chatView->onNativeCommands = [weak](const QString& text) {
            if (weak) {
                weak->forwardNativeCommand(text);
            }
        };
        m_chatView->onFailure = [weak](const QString& message) {
            if (weak) {
                weak->chatUnavailable(message);
            }
        };
        m_chatView->onReady = [weak] {
            if (weak && weak->m_showingChat && weak->m_view && weak->m_view->window()->isActiveWindow() &&
                weak->mayTakeFocus()) {
                weak->m_chatView->composer()->setFocus(Qt::OtherFocusReason);
            }
        };
        rootLayout->addWidget(m_chatSurface);
    }

    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* terminalHolder = new QWidget(container);
    auto* holderLayout = new QVBoxLayout(terminalHolder);
    holderLayout->setContentsMargins(12, 8, 12, 0);
    m_terminal = new AttachmentTerminalView(terminalHolder);
    m_terminal->resize(960, 600);
    holderLayout->addWidget(m_terminal);
    layout->addWidget(terminalHolder, 1);

    m_attachmentStrip = new QWidget(container);
    auto* stripLayout = new QVBoxLayout(m_attachmentStrip);
    stripLayout->setContentsMargins(0, 0, 0, 0);
    stripLayout->setSpacing(0);
    QPointer<TerminalSessionController> weak(this);
    auto* attachmentBar = new TerminalAttachmentBar(
        m_attachments,
        [weak] {
            if (weak) {
                weak->submitCaption();
            }
        },
        [weak] {
            if (weak) {
                weak->focus();
            }
        },
        m_attachmentStrip);
    stripLayout->addWidget(attachmentBar);
    m_attachmentComposer = new TerminalAttachmentComposer(m_attachmentStrip);
    m_attachmentComposer->setFixedHeight(48);
    stripLayout->addWidget(m_attachmentComposer);
    MacChatTextView* caption = m_attachmentComposer->input();
    m_captionInput = caption;
    m_attachmentComposer->onChange = [weak] {
        if (weak) {
            weak->m_attachments->setDraft(weak->m_attachmentComposer->input()->text());
        }
    };
    caption->onSend = [weak] {
        if (weak) {
            weak->submitCaption();
        }
    };
    caption->onImages = [weak](const QList<TerminalImageSource>& sources) {
        if (weak) {
            weak->addAttachments(sources);
        }
    };
    m_attachmentStrip->setFixedHeight(0);
    m_attachmentStrip->hide();
    layout->addWidget(m_attachmentStrip);

    auto* bar = new ColorView(grey(0.105), container);
    bar->setFixedHeight(48);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(16, 10, 16, 10);
    barLayout->setSpacing(12);
    // The 6 x 6 dot before the status text.
    auto* dot = new DotView(6, grey(1, 0.3), bar);
    m_statusDot = dot;
    m_status = new QLabel(bar);
    m_status->setTextFormat(Qt::PlainText);
    QFont statusFont = m_status->font();
    statusFont.setPointSizeF(12);
    statusFont.setWeight(QFont::Medium);
    m_status->setFont(statusFont);
    QPalette statusPalette = m_status->palette();
    statusPalette.setColor(QPalette::WindowText, grey(1, 0.55));
    m_status->setPalette(statusPalette);
    m_status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    barLayout->addWidget(dot, 0, Qt::AlignVCenter);
    barLayout->addWidget(m_status, 1);
    barLayout->addStretch(0);

    auto* changes = barButton(QStringLiteral("改动"), QStringLiteral("plusminus.circle"),
                              QStringLiteral("查看这次对话改动的仓库与文件 · Ctrl+Shift+G"), bar);
    connect(changes, &QPushButton::clicked, this, &TerminalSessionController::openChanges);
    barLayout->addWidget(changes);
    auto* images =
        barButton(QStringLiteral("图片"), QStringLiteral("paperclip"), QStringLiteral("添加图片"), bar);
    connect(images, &QPushButton::clicked, this, &TerminalSessionController::addImages);
    barLayout->addWidget(images);
    auto* paste = barButton(QStringLiteral("粘贴"), QStringLiteral("doc.on.clipboard"),
                            QStringLiteral("粘贴文字或图片 · Ctrl+Shift+V"), bar);
    connect(paste, &QPushButton::clicked, this, &TerminalSessionController::pasteInput);
    barLayout->addWidget(paste);
    m_reconnect = barButton(QStringLiteral("重连"), QStringLiteral("arrow.clockwise"),
                            QStringLiteral("重新连接此终端"), bar);
    connect(m_reconnect, &QPushButton::clicked, this, &TerminalSessionController::reconnectClient);
    barLayout->addWidget(m_reconnect);
    layout->addWidget(bar);

    m_connectionStatus = new TerminalStatusView(container);
    m_connectionStatus->hide();
    new OverlayPin(terminalHolder, m_connectionStatus);
    m_connectionStatus->setGeometry(terminalHolder->geometry());
}

// ---- state helpers

bool TerminalSessionController::isLocalChildRunning() const {
    return m_terminal->isProcessRunning();
}

bool TerminalSessionController::isFirstScreenTimerRunning() const {
    return m_connectionTimeout->isActive();
}

void TerminalSessionController::setStatus(const QString& text, const QColor& color) {
    m_status->setText(text);
    m_statusColor = color;
    static_cast<DotView*>(m_statusDot)->setColor(color);
    emit stateChanged();
}

void TerminalSessionController::record(const QString& event, const DiagnosticFields& fields) {
    if (m_diagnostics) {
        m_diagnostics(event, fields);
    } else {
        AppDiagnostics::shared().record(event, fields);
    }
}

void TerminalSessionController::cancelFirstScreenTimer() {
    m_connectionTimeout->stop();
}

void TerminalSessionController::showOverlayFailure(const QString& title, const QString& detail,
                                                   bool retryVisible) {
    m_connectionStatus->title->setText(title);
    m_connectionStatus->detail->setText(detail);
    m_connectionStatus->setIcon(QStringLiteral("exclamationmark.circle"));
    m_connectionStatus->retry->setVisible(retryVisible);
    m_connectionStatus->spinner->hide();
    m_connectionStatus->show();
    m_connectionStatus->raise();
    emit stateChanged();
}

// ---- starting

void TerminalSessionController::startClient() {
    if (m_remoteProcessEnded) {
        return;
    }
    if (m_routeRejection) {
        rejectRoute(*m_routeRejection);
        return;
    }
    m_terminal->reset();
    showWaiting(QStringLiteral("正在连接终端"),
                isRemote() ? m_connection->displayName() : QStringLiteral("正在启动本机终端连接"));
    if (isRemote()) {
        if (m_client) {
            return;
        }
        m_connecting = true;
        m_reconnect->setEnabled(false);
        setStatus(QStringLiteral("正在连接 · ") + m_connection->displayName(), orange());
        m_client = std::make_unique<VantraloomClient>(*m_connection, this);
        m_client->connect();
        return;
    }
    if (!m_launch) {
        return;
    }
    setStatus(QStringLiteral("正在启动终端"), orange());
    m_reconnect->setEnabled(false);
    const QStringList entries =
        m_launch->childEnvironment(m_environment ? *m_environment : TerminalLaunch::processEnvironment());
    QProcessEnvironment environment;
    for (const QString& entry : entries) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        if (equals > 0) {
            environment.insert(entry.left(equals), entry.mid(equals + 1));
        }
    }
    m_terminal->startProcess(m_launch->executable, m_launch->arguments, environment, Paths::homeDirectory());
    emit stateChanged();
    m_attachments->notifyObservers();
    if (!isLocalChildRunning()) {
        remoteDisconnected(QStringLiteral("无法启动本机终端连接。请检查 VL 或 Herdr 是否已安装。"),
                           terminalInterrupted);
    }
}

void TerminalSessionController::showWaiting(const QString& title, const QString& detail) {
    m_connectionStatus->title->setText(title);
    m_connectionStatus->detail->setText(detail);
    m_connectionStatus->setIcon(QStringLiteral("terminal"));
    m_connectionStatus->retry->hide();
    m_connectionStatus->spinner->show();
    m_connectionStatus->show();
    m_connectionStatus->raise();
    m_connectionTimeout->start(m_firstScreenTimeout);
    emit stateChanged();
}

void TerminalSessionController::didReceiveScreen() {
    cancelFirstScreenTimer();
    m_connectionStatus->hide();
    forwardNativeCommandIfReady();
    if (m_usingCompatibleTerminal && !m_supportsHistoryScroll) {
        setStatus(QStringLiteral("已连接 · 更新 Host 后可滚动历史"), orange());
    } else if (m_chatNotice) {
        // The terminal shows because chat gave up: the status keeps saying why.
        setStatus(*m_chatNotice, orange());
    } else {
        setStatus(QStringLiteral("已连接"), green());
    }
    m_status->setToolTip(
        QStringLiteral("Ctrl+C 中断当前程序 · Ctrl+Shift+C 复制 · Ctrl+Shift+V 粘贴 · 关闭窗口只断开连接"));
}

void TerminalSessionController::attach(VantraloomClient* client) {
    if (m_routeRejection || (m_notificationRoute && !m_notificationRouteValidated) || !client) {
        return;
    }
    client->sendControl({
        {QStringLiteral("t"), MessagePackValue::fromString(QStringLiteral("attach"))},
        {QStringLiteral("sessionId"), MessagePackValue::fromString(m_agent.sessionId)},
        {QStringLiteral("cols"), MessagePackValue::fromInt(m_terminal->columns())},
        {QStringLiteral("rows"), MessagePackValue::fromInt(m_terminal->rows())},
        {QStringLiteral("nativeTerminal"),
         MessagePackValue::fromBool(m_agent.source == QLatin1String("herdr") && !m_usingCompatibleTerminal)},
    });
}

// ---- listener

void TerminalSessionController::client(VantraloomClient* client, const ConnectionState& changedState) {
    if (client != m_client.get() || !client) {
        return;
    }
    switch (changedState.kind()) {
    case ConnectionState::Kind::disconnected:
        remoteDisconnected(QStringLiteral("连接已断开 · 远端会话保留"), terminalInterrupted);
        break;
    case ConnectionState::Kind::failed:
        remoteDisconnected(ConnectionFailure::description(changedState.failureText()), terminalInterrupted);
        break;
    default:
        break;
    }
}

void TerminalSessionController::clientIsReady(VantraloomClient* client) {
    if (client != m_client.get() || !client) {
        return;
    }
    if (!m_notificationRoute) {
        attach(client);
        return;
    }
    m_validatingNotificationTarget = true;
    client->sendControl(ControlMessage::sessionListRequest());
}

void TerminalSessionController::client(VantraloomClient* client, const ControlMessage& message) {
    if (client != m_client.get() || !client) {
        return;
    }
    const QString type = message.type();
    const auto& fields = message.fields;
    const auto sessionMatches = [&] {
        return message.string(QStringLiteral("sessionId")) == m_agent.sessionId;
    };
    const auto integer = [&](const QString& key) -> std::optional<qint64> {
        const auto it = fields.find(key);
        if (it == fields.end()) {
            return std::nullopt;
        }
        return it->intValue();
    };
    const auto boolean = [&](const QString& key) -> std::optional<bool> {
        const auto it = fields.find(key);
        if (it == fields.end() || !it->asBool()) {
            return std::nullopt;
        }
        return *it->asBool();
    };
    const bool herdr = m_agent.source == QLatin1String("herdr");

    if (type == QLatin1String("session_list_result")) {
        validateRoute(message);
    } else if (type == QLatin1String("session_upload_result")) {
        m_attachments->receive(message);
    } else if (type == QLatin1String("attach_ok")) {
        if (!sessionMatches()) {
            return;
        }
        const std::optional<qint64> sid = integer(QStringLiteral("sid"));
        if (sid && (*sid < 0 || *sid > 65535)) {
            // Frames carry the id in 16 bits: any other id would address another session.
            record(QStringLiteral("terminal.attach_failed"),
                   {{QStringLiteral("stage"), QStringLiteral("attach")}});
            remoteDisconnected(
                QStringLiteral("无法接入终端：Host 返回的会话编号 %1 超出终端帧可携带的范围（0–65535）。")
                    .arg(*sid),
                terminalInterrupted);
            return;
        }
        m_supportsHistoryScroll = boolean(QStringLiteral("historyScroll")).value_or(false);
        if (herdr && boolean(QStringLiteral("nativeTerminal")) != std::optional<bool>(true)) {
            m_usingCompatibleTerminal = true;
        }
        m_sid = sid;
        m_connecting = false;
        emit stateChanged();
        m_attachments->notifyObservers();
        if (herdr) {
            m_terminal->feed(QByteArray("\x1b[?2004h"));
            setStatus(QStringLiteral("等待终端画面"), orange());
            showWaiting(QStringLiteral("正在载入终端"), QStringLiteral("已连接 Host，正在等待会话画面。"));
        } else {
            didReceiveScreen();
        }
        if (mayTakeFocus()) {
            focus();
        }
    } else if (type == QLatin1String("session_scroll_result")) {
        if (integer(QStringLiteral("sid")) != m_sid) {
            return;
        }
        if (boolean(QStringLiteral("ok")) == std::optional<bool>(false)) {
            setStatus(QStringLiteral("暂时无法读取终端历史，请重新滚动重试"), orange());
        }
    } else if (type == QLatin1String("session_exit")) {
        if (!sessionMatches()) {
            return;
        }
        m_remoteProcessEnded = true;
        disconnect();
        QString title = QStringLiteral("远端程序已结束");
        if (const auto code = integer(QStringLiteral("exitCode"))) {
            title += QStringLiteral("（退出码 %1）").arg(*code);
        }
        setStatus(title, orange());
        m_reconnect->setEnabled(false);
        if (m_receivedRemoteOutput) {
            m_connectionStatus->hide();
            emit stateChanged();
        } else {
            showOverlayFailure(
                title, QStringLiteral("程序未输出内容。请检查此 Host 的 Agent 命令和工作目录。"), false);
        }
    } else if (type == QLatin1String("error")) {
        const QString text =
            message.string(QStringLiteral("message")).value_or(QStringLiteral("Host 拒绝了终端请求"));
        if (!m_sid && herdr && !m_usingCompatibleTerminal &&
            text.startsWith(QLatin1String("Herdr native terminal unavailable"))) {
            m_usingCompatibleTerminal = true;
            record(QStringLiteral("terminal.compatible_attach"),
                   {{QStringLiteral("cause"), QStringLiteral("native_unavailable")}});
            attach(client);
            return;
        }
        record(QStringLiteral("terminal.attach_failed"),
               {{QStringLiteral("stage"), m_sid ? QStringLiteral("connected") : QStringLiteral("attach")}});
        remoteDisconnected(QStringLiteral("无法接入终端：") + text.left(600), terminalInterrupted);
    }
}

void TerminalSessionController::client(VantraloomClient* client, const QByteArray& output, int sid) {
    if (client != m_client.get() || !client || !m_sid || *m_sid != sid) {
        return;
    }
    if (!output.isEmpty()) {
        m_receivedRemoteOutput = true;
    }
    m_terminal->feed(output);
    if (!output.isEmpty()) {
        didReceiveScreen();
    }
}

// ---- the terminal's delegate

void TerminalSessionController::sendInput(const QByteArray& bytes) {
    // An Enter that submits waiting attachments was already taken by the view's send().
    if (!m_sid) {
        return;
    }
    const QByteArray data = m_agent.source == QLatin1String("herdr") && m_usingCompatibleTerminal
                                ? AttachmentTerminalView::compatibleHerdrInput(bytes)
                                : bytes;
    if (m_client) {
        m_client->sendPTYInput(*m_sid, data);
    }
}

void TerminalSessionController::sizeChanged(int columns, int rows) {
    if (m_sid && m_client) {
        m_client->sendResize(*m_sid, std::max(columns, 2), std::max(rows, 2));
    }
}

void TerminalSessionController::remoteScroll(int lines) {
    if (!m_sid) {
        return;
    }
    if (m_usingCompatibleTerminal && !m_supportsHistoryScroll) {
        setStatus(QStringLiteral("当前 Host 需要更新才能滚动历史"), orange());
        return;
    }
    const auto message = NativeTerminalScroll::fields(*m_sid, lines);
    if (message && m_client) {
        m_client->sendControl(*message);
    }
}

void TerminalSessionController::processTerminated(std::optional<int> exitCode) {
    m_attachments->connectionLost();
    cancelFirstScreenTimer();
    setStatus(exitCode == 0 ? QStringLiteral("已断开 · 会话保留") : QStringLiteral("连接已结束"), orange());
    if (m_connectionStatus->isVisibleTo(m_connectionStatus->parentWidget())) {
        showOverlayFailure(QStringLiteral("终端连接已结束"),
                           QStringLiteral("本机终端连接未能启动，请检查 VL 和 Herdr 安装后重试。"), true);
    }
    m_reconnect->setEnabled(true);
    emit stateChanged();
}

// ---- ending

void TerminalSessionController::remoteDisconnected(const QString& message, const QString& title) {
    m_pendingNativeCommand.reset();
    disconnect();
    setStatus(title, orange());
    m_reconnect->setEnabled(true);
    showOverlayFailure(title, message, true);
}

void TerminalSessionController::disconnect() {
    cancelFirstScreenTimer();
    m_attachments->connectionLost();
    if (m_client) {
        // Dropped first: whatever it still reports is no longer ours.
        std::unique_ptr<VantraloomClient> client = std::move(m_client);
        client->disconnect();
    }
    m_sid.reset();
    m_connecting = false;
    m_usingCompatibleTerminal = false;
    m_supportsHistoryScroll = false;
    m_validatingNotificationTarget = false;
    m_notificationRouteValidated = false;
    if (isLocalChildRunning()) {
        m_terminal->terminateProcess();
    }
    emit stateChanged();
}

bool TerminalSessionController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_terminal && event->type() == QEvent::Wheel && !m_showingChat) {
        return m_terminal->handleRemoteScroll(static_cast<QWheelEvent*>(event));
    }
    return QObject::eventFilter(watched, event);
}

void TerminalSessionController::close() {
    if (m_imagePicker) {
        m_imagePicker->close();
    }
    if (m_terminal && m_terminal->remoteScroll) {
        m_terminal->removeEventFilter(this);
    }
    if (m_chatSession) {
        m_chatSession->stop(chatClosedReason);
    }
    disconnect();
}

void TerminalSessionController::reconnectClient() {
    if (!isLocalChildRunning() && !m_client) {
        startClient();
        focus();
    }
}

void TerminalSessionController::adoptCreatedConnection(std::unique_ptr<VantraloomClient> client, qint64 sid) {
    Q_ASSERT(isRemote() && !m_client && client);
    if (!isRemote() || m_client || !client) {
        qFatal("adoptCreatedConnection: the session must be remote and hold no client");
    }
    m_client = std::move(client);
    m_sid = sid;
    m_connecting = false;
    m_client->setListener(this);
    didReceiveScreen();
    emit stateChanged();
    m_attachments->notifyObservers();
}

bool TerminalSessionController::usesConnection(const std::optional<ConnectionSettings>& settings) const {
    return settings == m_connection;
}

// ---- surfaces

void TerminalSessionController::activate(bool focus) {
    if (m_view) {
        m_view->ensurePolished();
        if (auto* layout = m_view->layout()) {
            layout->activate();
        }
    }
    if (m_showingChat) {
        startChat(focus);
        return;
    }
    if (focus) {
        this->focus();
    }
    if (!isLocalChildRunning() && !m_client) {
        startClient();
    }
}

void TerminalSessionController::selectChat(bool chat) {
    if (!m_chatSession) {
        return;
    }
    m_showingChat = chat;
    if (onSurfaceChange) {
        onSurfaceChange();
    }
    applySurfaceVisibility();
    if (chat) {
        m_pendingNativeCommand.reset();
        disconnect();
        if (!m_routeRejection) {
            m_chatNotice.reset();
            m_chatView->showNotice(std::nullopt);
        }
        startChat(true);
    } else {
        m_chatSession->stop(chatClosedReason);
        if (!isLocalChildRunning() && !m_client) {
            startClient();
        }
        focus();
    }
    emit stateChanged();
}

void TerminalSessionController::focus() {
    if (m_showingChat) {
        if (m_chatView && m_chatView->isVisible()) {
            m_chatView->composer()->setFocus(Qt::OtherFocusReason);
        }
        return;
    }
    if (!m_view || !m_view->isVisible()) {
        return;
    }
    if (m_captionInput && (!m_attachments->items().isEmpty() || !m_attachments->draft().isEmpty())) {
        m_captionInput->setFocus(Qt::OtherFocusReason);
    } else {
        m_terminal->setFocus(Qt::OtherFocusReason);
    }
}

bool TerminalSessionController::holdsUnconfirmedSend() const {
    return (m_chatSession && m_chatSession->composer().pending()) ||
           m_attachments->pendingSubmission().has_value();
}

void TerminalSessionController::startChat(bool focus) {
    if (m_routeRejection) {
        showNotice(m_routeRejection);
        if (m_chatSession) {
            m_chatSession->stop(chatClosedReason);
        }
        return;
    }
    if (m_chatSession && !m_chatSession->isStarted()) {
        m_chatSession->start();
    }
    if (focus && m_chatView && m_chatView->isVisible()) {
        m_chatView->composer()->setFocus(Qt::OtherFocusReason);
    }
}

void TerminalSessionController::showNotice(const std::optional<QString>& text) {
    m_chatNotice = text;
    if (m_chatView) {
        m_chatView->showNotice(text);
    }
    if (text) {
        setStatus(*text, orange());
    }
}

void TerminalSessionController::chatUnavailable(const QString& message) {
    if (!m_showingChat) {
        return;
    }
    showNotice(message);
    if (m_chatSession && m_chatSession->routeRejection()) {
        rejectRoute(*m_chatSession->routeRejection());
        return;
    }
    selectChat(false);
}

void TerminalSessionController::forwardNativeCommand(const QString& text) {
    if (m_routeRejection || !MacAgentChatView::nativeSlashQuery(text)) {
        return;
    }
    selectChat(false);
    m_pendingNativeCommand = text;
    if (m_connectionStatus->isHidden()) {
        forwardNativeCommandIfReady();
    }
}

void TerminalSessionController::forwardNativeCommandIfReady() {
    if (m_showingChat || !m_pendingNativeCommand) {
        return;
    }
    if (isRemote() ? !m_sid.has_value() : !isLocalChildRunning()) {
        return;
    }
    const QString command = *m_pendingNativeCommand;
    m_pendingNativeCommand.reset();
    m_terminal->sendToDelegate(command.toUtf8());
    if (m_chatSession && m_chatSession->composer().draft == command) {
        AgentChatComposerState composer = m_chatSession->composer();
        composer.draft.clear();
        composer.restoredDraft = false;
        m_chatSession->setComposer(composer);
    }
}

void TerminalSessionController::applySurfaceVisibility() {
    m_terminalContainer->setVisible(!m_showingChat);
    if (m_chatSurface) {
        m_chatSurface->setVisible(m_showingChat);
    }
}

// ---- attachments

void TerminalSessionController::addAttachments(const QList<TerminalImageSource>& sources) {
    m_attachments->add(sources);
    if (m_view && m_view->layout()) {
        m_view->layout()->activate();
    }
    if (!m_attachments->items().isEmpty() && m_captionInput && m_view && m_view->isVisible()) {
        m_captionInput->setFocus(Qt::OtherFocusReason);
    }
}

void TerminalSessionController::addImages() {
    QStringList patterns;
    for (const QByteArray& format : QImageReader::supportedImageFormats()) {
        patterns.append(QStringLiteral("*.") + QString::fromLatin1(format));
    }
    // The session can end while the picker is open (the navigator evicts it, a notification
    // reopens it in a new window), so the picker runs no event loop of its own: it is the view's
    // child and goes with it, and its answer reaches only a live session. It stays modal for the
    // whole application.
    auto* dialog = new QFileDialog(m_view, QStringLiteral("添加图片"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setNameFilter(QStringLiteral("图片 (%1)").arg(patterns.join(QLatin1Char(' '))));
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("添加"));
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        QList<TerminalImageSource> sources;
        for (const QUrl& url : dialog->selectedUrls()) {
            sources.append(TerminalImageSource::file(url));
        }
        if (!sources.isEmpty()) {
            addAttachments(sources);
        }
    });
    m_imagePicker = dialog;
    dialog->show();
}

void TerminalSessionController::pasteInput() {
    focus();
    if (m_attachments->items().isEmpty() && m_attachments->draft().isEmpty()) {
        if (!m_terminal->pasteImages(QApplication::clipboard()->mimeData())) {
            m_terminal->TerminalView::paste();
        }
        return;
    }
    m_attachmentComposer->input()->paste();
}

void TerminalSessionController::submitCaption() {
    if (m_attachmentComposer->input()->hasMarkedText()) {
        return;
    }
    m_attachments->queueSubmission(QByteArray("\r"));
    focus();
}

void TerminalSessionController::attachmentsChanged() {
    if (m_attachmentStrip) {
        const bool visible = !m_attachments->items().isEmpty() || !m_attachments->draft().isEmpty() ||
                             m_attachments->error().has_value();
        m_attachmentStrip->setVisible(visible);
        m_attachmentStrip->setFixedHeight(visible ? 124 : 0);
    }
    m_attachmentComposer->sync(m_attachments->draft());
    scheduleAttachmentSubmission();
}

void TerminalSessionController::scheduleAttachmentSubmission() {
    if (m_attachmentUpdateScheduled) {
        return;
    }
    m_attachmentUpdateScheduled = true;
    QPointer<TerminalSessionController> weak(this);
    QMetaObject::invokeMethod(
        this,
        [weak] {
            if (!weak) {
                return;
            }
            weak->m_attachmentUpdateScheduled = false;
            const auto pending = weak->m_attachments->pendingSubmission();
            if (!pending || weak->m_attachmentComposer->input()->hasMarkedText()) {
                return;
            }
            if (!weak->m_attachments->items().isEmpty() && !weak->m_attachments->references()) {
                return;
            }
            weak->m_attachments->clearPendingSubmission();
            weak->insertAttachments(*pending, false);
        },
        Qt::QueuedConnection);
}

void TerminalSessionController::insertAttachments(const std::optional<QByteArray>& returnSequence,
                                                  bool focusAfter) {
    if (!m_attachments->isConnected()) {
        m_attachments->reportBlockedInsertion();
        return;
    }
    QString references;
    if (const auto text = m_attachments->references()) {
        references = *text;
    } else if (!m_attachments->items().isEmpty()) {
        m_attachments->reportBlockedInsertion();
        return;
    }
    const bool refocus = focusAfter || (m_captionInput && m_captionInput->hasFocus());
    if (m_terminal->insertAttachmentReferences(m_attachments->draft() + references, returnSequence)) {
        m_attachments->clear();
    } else {
        m_attachments->reportBlockedInsertion();
    }
    if (refocus) {
        focus();
    }
}

// ---- files window and links

namespace {
TerminalSessionController::FilesWindow* installedFilesWindow = nullptr;
const QString filesWindowMissing = QStringLiteral("此版本尚未提供文件与改动窗口。");
} // namespace

void TerminalSessionController::setFilesWindow(FilesWindow* window) {
    installedFilesWindow = window;
}

TerminalSessionController::FilesWindow* TerminalSessionController::filesWindow() {
    return installedFilesWindow;
}

std::optional<ConnectionSettings> TerminalSessionController::inspectorSettings() {
    if (isRemote()) {
        return m_connection;
    }
    try {
        const QMap<QString, QString> environment =
            m_environment ? *m_environment : TerminalLaunch::processEnvironment();
        ConnectionSettings profile =
            MacConnectionStore::loadCLIProfile(MacConnectionStore::cliSettingsPath(environment), environment);
        profile.hostID = TerminalLaunch::localHostId(environment);
        return profile;
    } catch (const std::exception&) {
        setStatus(QStringLiteral("无法读取 Host 连接配置，请先在设置中导入 VL 配置。"), orange());
        return std::nullopt;
    }
}

TerminalSessionController::FilesWindow*
TerminalSessionController::filesWindowFor(std::optional<ConnectionSettings>& settings) {
    settings = inspectorSettings();
    if (!settings) {
        return nullptr;
    }
    if (!installedFilesWindow) {
        qWarning("No files-and-changes window is installed");
        setStatus(filesWindowMissing, orange());
    }
    return installedFilesWindow;
}

void TerminalSessionController::openChanges() {
    std::optional<ConnectionSettings> settings;
    if (FilesWindow* window = filesWindowFor(settings)) {
        window->presentChanges(m_agent.sessionId, *settings);
    }
}

void TerminalSessionController::openTerminalLink(const QString& text) {
    const auto link = TerminalFileLink::parse(text);
    if (!link) {
        return;
    }
    if (link->kind() == TerminalFileLink::Kind::web) {
        QDesktopServices::openUrl(link->url());
        return;
    }
    std::optional<ConnectionSettings> settings;
    if (FilesWindow* window = filesWindowFor(settings)) {
        window->showFile(m_agent.sessionId, *settings, link->path(), link->line());
    }
}

// ---- notification routes

void TerminalSessionController::validateRoute(const ControlMessage& message) {
    if (!m_validatingNotificationTarget || !m_notificationRoute) {
        return;
    }
    m_validatingNotificationTarget = false;
    const MacNotificationRoute& route = *m_notificationRoute;
    const QList<AgentRecord> records = AgentRecord::remoteRecords(message.sessions());
    for (const AgentRecord& record : records) {
        const bool matches = record.sessionId == route.sessionID && record.source == route.source &&
                             record.present &&
                             (route.source == QLatin1String("herdr") ||
                              (route.createdAt && record.createdAt && *route.createdAt == *record.createdAt));
        if (matches) {
            m_notificationRouteValidated = true;
            attach(m_client.get());
            return;
        }
    }
    rejectRoute(QStringLiteral("此通知对应的会话已结束或已更换，请从会话列表重新打开。"));
}

void TerminalSessionController::rejectRoute(const QString& message) {
    m_routeRejection = message;
    m_notificationRouteValidated = false;
    m_chatNotice = message;
    if (m_chatView) {
        m_chatView->showNotice(message);
    }
    disconnect();
    setStatus(QStringLiteral("会话已失效"), orange());
    m_reconnect->setEnabled(false);
    showOverlayFailure(QStringLiteral("会话已失效"), message, true);
}

void TerminalSessionController::openFromNotification(const std::optional<MacNotificationRoute>& route) {
    if (!route) {
        if (m_notificationRoute || m_routeRejection) {
            m_notificationRoute.reset();
            m_routeRejection.reset();
            m_notificationRouteValidated = false;
            if (m_chatSession) {
                m_chatSession->setNotificationRoute(std::nullopt);
            }
            m_chatNotice.reset();
            if (m_chatView) {
                m_chatView->showNotice(std::nullopt);
            }
            m_connectionStatus->hide();
            m_reconnect->setEnabled(true);
            emit stateChanged();
        }
        return;
    }
    if (route->sessionID != m_agent.sessionId) {
        rejectRoute(QStringLiteral("此通知对应的会话与当前窗口不一致，请从会话列表重新打开。"));
        return;
    }
    const bool same = m_notificationRoute == route;
    if (!same) {
        // The refusal no longer applies, and neither does its notice: left in place it would stand
        // in the status of the terminal the new route connects.
        if (m_routeRejection && m_chatNotice == m_routeRejection) {
            m_chatNotice.reset();
            if (m_chatView) {
                m_chatView->showNotice(std::nullopt);
            }
        }
        m_routeRejection.reset();
        m_notificationRouteValidated = false;
    }
    m_notificationRoute = route;
    if (m_chatSession) {
        m_chatSession->setNotificationRoute(route);
    }
    if (m_showingChat) {
        if (m_chatSession) {
            m_chatSession->stop(chatClosedReason);
        }
        startChat(true);
        return;
    }
    const bool busy = m_connecting || m_sid || isLocalChildRunning();
    if (same && busy) {
        return;
    }
    if (!isRemote()) {
        return;
    }
    disconnect();
    if (!m_client && !isLocalChildRunning()) {
        startClient();
        focus();
    }
}

} // namespace vl
