#include "chat/MacAgentChatView.h"

#include "Shared/records/RecordFields.h"
#include "chat/MacAgentChatSession.h"
#include "chat/MacChatAttachmentReader.h"
#include "chat/MacChatTextView.h"
#include "chat/MacChatThumbnail.h"
#include "platform/ActivityIndicator.h"
#include "platform/Paths.h"
#include "platform/Symbols.h"
#include "platform/Theme.h"
#include "platform/WebView.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>

#include <cmath>

namespace vl {

namespace {

constexpr int noticeLineHeight = 15;
constexpr int thumbnailStripHeight = 64;
constexpr int composerInset = 8;

QToolButton* symbolButton(const QString& symbol, const QString& description, int size, int iconSize) {
    auto* button = new QToolButton;
    button->setIcon(Symbols::icon(symbol));
    button->setIconSize(QSize(iconSize, iconSize));
    button->setFixedSize(size, size);
    button->setToolTip(description);
    button->setAccessibleName(description);
    button->setAutoRaise(true);
    return button;
}

// A JSON number that is an integer, as the page's numbers arrive.
std::optional<qint64> integer(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::Double: {
        const double number = value.toDouble();
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.0e15) {
            return qint64(number);
        }
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<QString> string(const QVariantMap& body, const QString& key) {
    const QVariant value = body.value(key);
    return value.typeId() == QMetaType::QString ? std::optional<QString>(value.toString()) : std::nullopt;
}

} // namespace

MacAgentChatView::MacAgentChatView(MacAgentChatSession& session, QWidget* parent)
    : QWidget(parent), m_session(session), m_webHolder(new QWidget), m_composer(new MacChatTextView),
      m_notice(new QLabel), m_loading(new QWidget(this)), m_loadingText(new QLabel), m_card(new QFrame),
      m_thumbnailStrip(new QWidget), m_thumbnailLayout(new QHBoxLayout(m_thumbnailStrip)),
      m_attachButton(symbolButton(QStringLiteral("paperclip"), QStringLiteral("添加图片或文件"), 32, 18)),
      m_sendButton(symbolButton(QStringLiteral("arrow.up"),
                                QStringLiteral("发送 · Enter 发送，Shift+Enter 换行"), 34, 21)),
      m_slashButton(new QPushButton(QStringLiteral("/ 命令"))),
      m_attachments(
          new TerminalAttachments(session.conversationID(), true,
                                  Paths::applicationSupportDirectory() + QStringLiteral("/Attachments"),
                                  std::chrono::seconds(45), this)) {
    setAutoFillBackground(true);

    // The web view comes with the first showing (createWebView).
    auto* webLayout = new QVBoxLayout(m_webHolder);
    webLayout->setContentsMargins(0, 0, 0, 0);
    webLayout->setSpacing(0);

    // Composer.
    // Sizes in points of the other platform are device-independent pixels here.
    QFont composerFont = font();
    composerFont.setPixelSize(14);
    m_composer->setFont(composerFont);
    m_composer->document()->setDocumentMargin(composerInset);
    m_composer->setFrameShape(QFrame::NoFrame);
    m_composer->setAccessibleName(QStringLiteral("Agent 消息输入"));
    m_composer->setObjectName(QStringLiteral("agent-chat-composer"));
    m_composer->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_composer->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_composer->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_composer->setFixedHeight(minimumComposerHeight);
    m_composer->viewport()->setAutoFillBackground(false);
    m_composer->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    QPointer<MacAgentChatView> self(this);
    m_composer->onSend = [self] {
        if (self) {
            self->send();
        }
    };
    m_composer->onImages = [self](const QList<TerminalImageSource>& sources) {
        if (self) {
            self->m_attachments->add(sources);
            self->refresh();
        }
    };
    connect(m_composer, &QPlainTextEdit::textChanged, this, &MacAgentChatView::textChanged);

    // Notice.
    QFont noticeFont = font();
    noticeFont.setPixelSize(11);
    m_notice->setFont(noticeFont);
    m_notice->setTextFormat(Qt::PlainText);
    Theme::apply(m_notice, Theme::TextStyle::caption, Theme::Tone::orange);
    m_notice->setFont(noticeFont);
    m_notice->setFixedHeight(0);
    m_notice->hide();

    // Loading: a spinner and the session's status over the page until the conversation shows.
    m_loading->setObjectName(QStringLiteral("chatLoading"));
    m_loading->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* loadingLayout = new QVBoxLayout(m_loading);
    loadingLayout->setSpacing(10);
    loadingLayout->addStretch(1);
    loadingLayout->addWidget(new ActivityIndicator(m_loading), 0, Qt::AlignHCenter);
    m_loadingText->setParent(m_loading);
    m_loadingText->setTextFormat(Qt::PlainText);
    m_loadingText->setAlignment(Qt::AlignCenter);
    m_loadingText->setWordWrap(true);
    Theme::apply(m_loadingText, Theme::TextStyle::body, Theme::Tone::secondary);
    loadingLayout->addWidget(m_loadingText, 0, Qt::AlignHCenter);
    loadingLayout->addStretch(1);
    m_loading->hide();

    // Buttons.
    m_attachButton->setObjectName(QStringLiteral("agent-chat-attach"));
    m_sendButton->setObjectName(QStringLiteral("agent-chat-send"));
    m_slashButton->setObjectName(QStringLiteral("agent-chat-slash"));
    m_slashButton->setFlat(true);
    m_slashButton->setToolTip(QStringLiteral("在此会话的原生终端搜索、选择 Claude/Codex 命令；不自动执行"));
    connect(m_attachButton, &QToolButton::clicked, this, &MacAgentChatView::chooseImages);
    connect(m_sendButton, &QToolButton::clicked, this, &MacAgentChatView::send);
    connect(m_slashButton, &QPushButton::clicked, this, &MacAgentChatView::openNativeCommands);

    // Card: thumbnails, composer, button row.
    m_card->setObjectName(QStringLiteral("chatCard"));
    m_thumbnailLayout->setContentsMargins(0, 0, 0, 0);
    m_thumbnailLayout->setSpacing(6);
    m_thumbnailLayout->addStretch();
    m_thumbnailStrip->setFixedHeight(0);
    m_thumbnailStrip->hide();
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    buttons->addWidget(m_attachButton);
    buttons->addWidget(m_slashButton);
    buttons->addStretch();
    buttons->addWidget(m_sendButton);
    auto* cardLayout = new QVBoxLayout(m_card);
    cardLayout->setContentsMargins(4, 8, 4, 6);
    cardLayout->setSpacing(0);
    auto* stripRow = new QHBoxLayout;
    stripRow->setContentsMargins(4, 0, 4, 0);
    stripRow->addWidget(m_thumbnailStrip);
    cardLayout->addLayout(stripRow);
    cardLayout->addSpacing(4);
    cardLayout->addWidget(m_composer);
    cardLayout->addSpacing(2);
    auto* buttonRow = new QWidget;
    buttonRow->setFixedHeight(34);
    buttonRow->setLayout(buttons);
    buttons->setContentsMargins(4, 0, 4, 0);
    cardLayout->addWidget(buttonRow);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 10);
    layout->setSpacing(0);
    layout->addWidget(m_webHolder, 1);
    layout->addSpacing(2);
    auto* noticeRow = new QHBoxLayout;
    noticeRow->setContentsMargins(14, 0, 14, 0);
    noticeRow->addWidget(m_notice);
    layout->addLayout(noticeRow);
    layout->addSpacing(4);
    auto* cardRow = new QHBoxLayout;
    cardRow->setContentsMargins(12, 0, 12, 0);
    cardRow->addWidget(m_card);
    layout->addLayout(cardRow);

    // The queue uploads through the session; every change shows.
    m_attachments->isConnected = [] { return true; };
    m_attachments->canUpload = [self] { return self && self->m_session.canAttach(); };
    m_attachments->upload = [self](const QUuid& id, const TerminalImage& image) {
        return self && self->m_session.upload(id, image);
    };
    m_attachments->onChange = [self] {
        if (self) {
            self->refresh();
        }
    };
    m_session.onUploadResult = [self](const ControlMessage& message) {
        if (self) {
            self->m_attachments->receive(message);
            self->refresh();
        }
    };
    m_session.onUploadExpired = [self](const QUuid& id) {
        if (self) {
            self->m_attachments->expire(id);
            self->refresh();
        }
    };
    m_session.onConnectionLost = [self] {
        if (self) {
            self->m_attachments->connectionLost();
            self->refresh();
        }
    };
    m_session.onUploadsAllowed = [self] {
        if (self) {
            self->m_attachments->uploadsAllowed();
            self->refresh();
        }
    };
    applyAppearance();
    m_session.onSurface = [self](const QJsonObject& message) {
        if (self) {
            self->render(message);
            // A transcript on the page (or its removal) ends or starts the loading state.
            const QString op = message.value(QStringLiteral("op")).toString();
            if (op == QLatin1String("snapshot") || op == QLatin1String("clear")) {
                self->scheduleRefresh();
            }
        }
    };
    for (auto signal :
         {&MacAgentChatSession::statusChanged, &MacAgentChatSession::unavailableChanged,
          &MacAgentChatSession::connectedChanged, &MacAgentChatSession::capabilitiesChanged,
          &MacAgentChatSession::composerChanged, &MacAgentChatSession::supportsFileUploadsChanged,
          &MacAgentChatSession::startedChanged}) {
        connect(&m_session, signal, this, &MacAgentChatView::scheduleRefresh);
    }
    refresh();
}

MacAgentChatView::~MacAgentChatView() {
    // The session outlives the view: nothing it calls may reach the view any more.
    m_session.onSurface = nullptr;
    m_session.onUploadResult = nullptr;
    m_session.onUploadExpired = nullptr;
    m_session.onConnectionLost = nullptr;
    m_session.onUploadsAllowed = nullptr;
}

// ---- the page ------------------------------------------------------------------------

void MacAgentChatView::load() {
    const QString path = Paths::resourcesDirectory() + QStringLiteral("/AgentChat/index.html");
    if (!QFile::exists(path)) {
        if (onFailure) {
            onFailure(QStringLiteral("对话界面资源缺失，请重新安装 App"));
        }
        return;
    }
    m_pageURL = WebView::standardizedFileURL(QUrl::fromLocalFile(path));
    // A web view made already loads at once, shown or not: its render process may have ended
    // while the terminal was in front, and showing it again makes no new one.
    if (m_web || isVisible()) {
        createWebView();
        m_web->loadFile(m_pageURL);
    }
}

// The web view, and with it the web engine's processes, is made only once the chat is first shown:
// a terminal window whose chat is never opened starts none. It is kept after.
void MacAgentChatView::createWebView() {
    if (m_web) {
        return;
    }
    m_web = new WebView(
        handlerName, [this] { return m_pageURL; }, m_webHolder);
    // Transparent, so the view's background shows through.
    m_web->page()->setBackgroundColor(Qt::transparent);
    m_web->setAccessibleName(QStringLiteral("Agent 对话记录"));
    m_web->onMessage = [this](const QVariantMap& body) { receive(body); };
    connect(m_web->page(), &QWebEnginePage::renderProcessTerminated, this, [this] {
        m_ready = false;
        // A new page process starts on the next turn, once this one is gone.
        QTimer::singleShot(0, this, [this] { load(); });
    });
    connect(m_web->page(), &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus && info.url() == m_pageURL &&
            onFailure) {
            onFailure(QStringLiteral("无法加载对话界面：") + info.errorString());
        }
    });
    m_webHolder->layout()->addWidget(m_web);
}

void MacAgentChatView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The page asked for by load() while the view was hidden.
    if (!m_web && !m_pageURL.isEmpty()) {
        createWebView();
        m_web->loadFile(m_pageURL);
    }
    scheduleRefresh();
}

void MacAgentChatView::render(const QJsonObject& message) {
    if (!m_ready) {
        return;
    }
    const QByteArray json = QJsonDocument(message).toJson(QJsonDocument::Compact);
    m_web->evaluate(QStringLiteral("window.vantraloomChat.receive(") + WebView::scriptJson(json) + u')');
}

void MacAgentChatView::receive(const QVariantMap& body) {
    const std::optional<QString> op = string(body, QStringLiteral("op"));
    if (!op) {
        return;
    }
    if (*op == QLatin1String("ready")) {
        m_ready = true;
        m_session.surfaceReady();
        if (onReady) {
            onReady();
        }
        scheduleRefresh();
    } else if (*op == QLatin1String("earlier")) {
        const std::optional<qint64> generation = integer(body.value(QStringLiteral("generation")));
        const std::optional<qint64> cursor = integer(body.value(QStringLiteral("cursor")));
        if (generation && cursor) {
            m_session.loadEarlier(*generation, *cursor);
        }
    } else if (*op == QLatin1String("copy")) {
        if (const std::optional<QString> data = string(body, QStringLiteral("data"))) {
            QGuiApplication::clipboard()->setText(*data);
        }
    } else if (*op == QLatin1String("open")) {
        if (const std::optional<QString> text = string(body, QStringLiteral("url"))) {
            const QUrl url(*text);
            const QString scheme = url.scheme().toLower();
            if (url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http"))) {
                QDesktopServices::openUrl(url);
            }
        }
    }
}

// ---- state -----------------------------------------------------------------------------

void MacAgentChatView::scheduleRefresh() {
    if (m_refreshScheduled) {
        return;
    }
    m_refreshScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_refreshScheduled = false;
        refresh();
    });
}

void MacAgentChatView::textChanged() {
    if (m_applyingDraft) {
        return;
    }
    AgentChatComposerState composer = m_session.composer();
    composer.draft = m_composer->text();
    composer.restoredDraft = false;
    m_session.setComposer(composer);
    refresh();
}

void MacAgentChatView::refresh() {
    const QString draft = m_session.composer().draft;
    if (m_composer->text() != draft && !m_composer->hasMarkedText()) {
        m_applyingDraft = true;
        m_composer->setText(draft);
        m_applyingDraft = false;
    }
    resizeComposer();
    renderThumbnails();

    using Kind = TerminalAttachments::State::Kind;
    const QList<TerminalAttachments::Item>& items = m_attachments->items();
    const bool canAttach = m_session.canAttach();
    const bool waiting = std::any_of(items.begin(), items.end(), [](const TerminalAttachments::Item& item) {
        return item.state.kind == Kind::preparing;
    });
    const bool hasDocument =
        std::any_of(items.begin(), items.end(), [](const TerminalAttachments::Item& item) {
            return item.source.kind() == TerminalImageSource::Kind::document;
        });
    std::optional<QString> notice;
    if (m_session.unavailable()) {
        notice = m_session.unavailable();
    } else if (m_session.capabilities().degraded) {
        notice = m_session.capabilities().degraded;
    } else if (m_attachments->error()) {
        notice = m_attachments->error();
    } else if (hasDocument && canAttach && !m_session.supportsFileUploads()) {
        notice = QStringLiteral("此 Host 仅支持图片；普通文件需要更新 Host，附件已保留。");
    } else if (waiting && !canAttach) {
        notice = QStringLiteral("附件已保留，等待 Host 允许上传；若持续等待，请更新 Host。");
    }
    showNotice(notice);

    // Until the conversation is on the page, the page is empty: say what is happening instead.
    // The composer stays usable meanwhile and keeps what is typed.
    const bool loading =
        m_session.isStarted() && !m_session.unavailable() && !(m_ready && m_session.hasTranscript());
    m_loadingText->setText(m_session.status());
    if (loading == m_loading->isHidden()) {
        m_loading->setVisible(loading);
    }
    if (loading) {
        placeLoading();
    }

    m_attachButton->setEnabled(items.size() < TerminalAttachments::maximumItems);
    m_sendButton->setEnabled(canSubmit());
    applyAppearance();
    m_slashButton->setEnabled(onNativeCommands && m_session.capabilities().terminal);
    m_session.pushPendingSend();
}

bool MacAgentChatView::canSubmit() const {
    const QList<TerminalAttachments::Item>& items = m_attachments->items();
    if (std::any_of(items.begin(), items.end(), [](const TerminalAttachments::Item& item) {
            return item.state.kind != TerminalAttachments::State::Kind::ready;
        })) {
        return false;
    }
    return m_session.canSend(m_session.payload(m_attachments->references()));
}

void MacAgentChatView::showNotice(const std::optional<QString>& text) {
    m_noticeText = text;
    const QString shown = text.value_or(QString());
    m_notice->setText(
        m_notice->fontMetrics().elidedText(shown, Qt::ElideRight, std::max(m_notice->width(), 1)));
    m_notice->setToolTip(Theme::plainToolTip(shown));
    m_notice->setVisible(text.has_value());
    m_notice->setFixedHeight(text ? noticeLineHeight : 0);
}

int MacAgentChatView::noticeHeight() const {
    return m_notice->maximumHeight();
}

int MacAgentChatView::composerHeight() const {
    return m_composer->maximumHeight();
}

void MacAgentChatView::resizeComposer() {
    // The plain text layout counts lines (wrapped lines included) rather than pixels.
    const double lines = std::max(1.0, m_composer->document()->documentLayout()->documentSize().height());
    const double used = lines * m_composer->fontMetrics().lineSpacing();
    const int target =
        std::clamp(int(std::ceil(used + 2 * composerInset)), minimumComposerHeight, maximumComposerHeight);
    if (target != m_composer->maximumHeight()) {
        m_composer->setFixedHeight(target);
    }
    m_composer->setVerticalScrollBarPolicy(target >= maximumComposerHeight ? Qt::ScrollBarAlwaysOn
                                                                           : Qt::ScrollBarAlwaysOff);
}

QList<MacChatThumbnail*> MacAgentChatView::thumbnails() const {
    QList<MacChatThumbnail*> tiles;
    for (int i = 0; i < m_thumbnailLayout->count(); ++i) {
        if (auto* tile = qobject_cast<MacChatThumbnail*>(m_thumbnailLayout->itemAt(i)->widget())) {
            tiles.append(tile);
        }
    }
    return tiles;
}

void MacAgentChatView::renderThumbnails() {
    const QList<TerminalAttachments::Item>& items = m_attachments->items();
    QList<MacChatThumbnail*> current = thumbnails();
    bool same = current.size() == items.size();
    for (qsizetype i = 0; same && i < items.size(); ++i) {
        same = current[i]->id() == items[i].id;
    }
    if (same) {
        for (qsizetype i = 0; i < items.size(); ++i) {
            current[i]->apply(items[i]);
        }
    } else {
        for (MacChatThumbnail* tile : current) {
            m_thumbnailLayout->removeWidget(tile);
            tile->deleteLater();
        }
        QPointer<MacAgentChatView> self(this);
        for (const TerminalAttachments::Item& item : items) {
            auto* tile = new MacChatThumbnail(
                item,
                [self](const QUuid& id) {
                    if (self) {
                        self->m_attachments->remove(id);
                        self->refresh();
                    }
                },
                [self](const QUuid& id) {
                    if (self) {
                        self->m_attachments->retry(id);
                        self->refresh();
                    }
                });
            m_thumbnailLayout->insertWidget(m_thumbnailLayout->count() - 1, tile);
        }
    }
    m_thumbnailStrip->setVisible(!items.isEmpty());
    m_thumbnailStrip->setFixedHeight(items.isEmpty() ? 0 : thumbnailStripHeight);
}

void MacAgentChatView::applyAppearance() {
    // The view colours its own background, so the appearance is read from the application.
    const bool dark = Theme::isDark(QGuiApplication::palette());
    m_session.setTheme(dark ? QStringLiteral("dark") : QStringLiteral("light"));
    const QColor background = dark ? QColor(22, 22, 24) : QColor(251, 251, 253);
    if (palette().color(QPalette::Window) != background || !autoFillBackground()) {
        QPalette own = palette();
        own.setColor(backgroundRole(), background);
        setPalette(own);
    }
    const QPalette system = QGuiApplication::palette();
    const QString card =
        QStringLiteral("QFrame#chatCard { background: %1; border: 1px solid %2; border-radius: 11px; }")
            .arg(system.color(QPalette::Base).name(QColor::HexArgb),
                 Theme::separator(system).name(QColor::HexArgb));
    if (m_card->styleSheet() != card) {
        m_card->setStyleSheet(card);
    }
    QColor accent = system.color(QPalette::Highlight);
    accent.setAlphaF(m_sendButton->isEnabled() ? 1.0 : 0.45);
    const QString send = QStringLiteral("QToolButton { background: %1; border: none; border-radius: 17px; }")
                             .arg(accent.name(QColor::HexArgb));
    if (m_sendButton->styleSheet() != send) {
        m_sendButton->setStyleSheet(send);
        m_sendButton->setIcon(Symbols::icon(QStringLiteral("arrow.up"), Qt::white));
    }
}

// ---- actions --------------------------------------------------------------------------------

void MacAgentChatView::send() {
    if (m_composer->hasMarkedText()) {
        return;
    }
    if (nativeSlashQuery(m_composer->text()) && onNativeCommands) {
        openNativeCommands();
        return;
    }
    if (!canSubmit()) {
        return;
    }
    if (m_session.send(m_attachments->references())) {
        m_attachments->clear();
    }
    refresh();
    if (window() && window()->isVisible()) {
        m_composer->setFocus();
    }
}

void MacAgentChatView::openNativeCommands() {
    if (m_composer->hasMarkedText() || !onNativeCommands) {
        return;
    }
    onNativeCommands(nativeSlashQuery(m_composer->text()).value_or(QStringLiteral("/")));
}

std::optional<QString> MacAgentChatView::nativeSlashQuery(const QString& text) {
    if (RecordFields::utf8Size(text) > 128 || !text.startsWith(u'/')) {
        return std::nullopt;
    }
    for (qsizetype i = 1; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                             (c >= u'0' && c <= u'9') || c == u':' || c == u'_' || c == u'-';
        if (!allowed) {
            return std::nullopt;
        }
    }
    return text;
}

void MacAgentChatView::chooseImages() {
    if (!window()) {
        return;
    }
    auto* picker = new QFileDialog(this);
    picker->setFileMode(QFileDialog::ExistingFiles);
    picker->setWindowModality(Qt::WindowModal);
    picker->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<MacAgentChatView> self(this);
    connect(picker, &QFileDialog::urlsSelected, this, [self](const QList<QUrl>& urls) {
        if (!self) {
            return;
        }
        QList<TerminalImageSource> sources;
        for (const QUrl& url : urls) {
            sources.append(MacChatAttachmentReader::isImage(url) ? TerminalImageSource::file(url)
                                                                 : TerminalImageSource::document(url));
        }
        self->m_attachments->add(sources);
        self->refresh();
    });
    picker->open();
}

void MacAgentChatView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        applyAppearance();
    }
}

void MacAgentChatView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    showNotice(m_noticeText);
    resizeComposer();
    placeLoading();
}

void MacAgentChatView::placeLoading() {
    if (layout()) {
        layout()->activate();
    }
    m_loading->setGeometry(m_webHolder->geometry());
    m_loading->raise();
}

} // namespace vl
