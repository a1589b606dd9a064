#include "chat/MacChatThumbnail.h"

#include "platform/ActivityIndicator.h"
#include "platform/PopoverPlacement.h"
#include "platform/Symbols.h"
#include "platform/Theme.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace vl {

namespace {

constexpr int tileWidth = 60;
constexpr int tileHeight = 58;
constexpr double popoverLimit = 320;
constexpr int popoverMinimum = 80;

QToolButton* iconButton(const QString& symbol, const QString& tip, int size, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(Symbols::icon(symbol));
    button->setIconSize(QSize(size, size));
    button->setFixedSize(size, size);
    button->setAutoRaise(true);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setStyleSheet(
        QStringLiteral("QToolButton { border: none; padding: 0; background: transparent; }"));
    return button;
}

} // namespace

MacChatThumbnail::MacChatThumbnail(const TerminalAttachments::Item& item,
                                   std::function<void(const QUuid&)> remove,
                                   std::function<void(const QUuid&)> retry, QWidget* parent)
    : QFrame(parent), m_id(item.id), m_preview(new QLabel(this)), m_badge(new QLabel(this)),
      m_close(iconButton(QStringLiteral("xmark.circle.fill"), QStringLiteral("移除这张图片"), 14, this)),
      m_retryButton(iconButton(QStringLiteral("arrow.clockwise"), QStringLiteral("重试上传"), 16, this)),
      m_progress(new ActivityIndicator(this)), m_remove(std::move(remove)), m_retry(std::move(retry)) {
    setObjectName(QStringLiteral("chatThumbnail"));
    setFixedSize(tileWidth, tileHeight);

    m_preview->setAlignment(Qt::AlignCenter);
    m_preview->setToolTip(QStringLiteral("点按可放大预览"));
    m_preview->setTextFormat(Qt::PlainText);
    m_preview->installEventFilter(this);
    m_preview->setGeometry(1, 1, tileWidth - 2, tileHeight - 2 - 12);

    QFont small = font();
    small.setPixelSize(9);
    m_badge->setFont(small);
    m_badge->setTextFormat(Qt::PlainText);
    m_badge->setAlignment(Qt::AlignCenter);
    m_badge->setGeometry(1, tileHeight - 1 - 12, tileWidth - 2, 12);

    // The close button overhangs the top right corner a little, as on a badge.
    m_close->move(tileWidth - 14, 0);
    m_retryButton->move((tileWidth - 16) / 2, 1 + (tileHeight - 14 - 16) / 2);
    m_progress->setFixedSize(16, 16);
    m_progress->move((tileWidth - 16) / 2, 1 + (tileHeight - 14 - 16) / 2);
    m_progress->setAccessibleName(QStringLiteral("附件处理中"));
    m_close->raise();

    connect(m_close, &QToolButton::clicked, this, [this] {
        if (m_remove) {
            m_remove(m_id);
        }
    });
    connect(m_retryButton, &QToolButton::clicked, this, [this] {
        if (m_retry) {
            m_retry(m_id);
        }
    });
    apply(item);
}

void MacChatThumbnail::applyBorder() {
    const QColor border = Theme::separator(palette());
    const QString sheet = QStringLiteral("QFrame#chatThumbnail { border: 1px solid %1; border-radius: 6px; }")
                              .arg(border.name(QColor::HexArgb));
    if (sheet != styleSheet()) {
        setStyleSheet(sheet);
    }
}

void MacChatThumbnail::apply(const TerminalAttachments::Item& item) {
    applyBorder();
    using Kind = TerminalAttachments::State::Kind;
    const std::optional<TerminalImage>& image = item.image;
    if (image) {
        if (image->mime() == TerminalImage::documentMime) {
            m_image = Symbols::icon(QStringLiteral("doc"), Theme::color(Theme::Tone::secondary, palette()))
                          .pixmap(QSize(28, 28));
            m_preview->setAccessibleName(image->fileName.value_or(QString()));
        } else {
            QPixmap decoded;
            decoded.loadFromData(image->data());
            m_image = decoded;
        }
        m_preview->setPixmap(m_image.isNull() ? QPixmap()
                                              : m_image.scaled(m_preview->size(), Qt::KeepAspectRatio,
                                                               Qt::SmoothTransformation));
    }

    QString badge;
    Theme::Tone tone = Theme::Tone::secondary;
    bool spinning = false;
    bool retry = false;
    switch (item.state.kind) {
    case Kind::preparing:
        badge = image ? QStringLiteral("等待上传") : QStringLiteral("处理中");
        m_stateText = QStringLiteral("处理中");
        spinning = true;
        break;
    case Kind::uploading:
        badge = QStringLiteral("上传中");
        m_stateText = QStringLiteral("上传中");
        spinning = true;
        break;
    case Kind::ready:
        badge = image && image->fileName ? *image->fileName : QString();
        m_stateText = QStringLiteral("就绪");
        break;
    case Kind::failed:
        badge = QStringLiteral("失败");
        tone = Theme::Tone::red;
        m_stateText = item.state.text;
        retry = true;
        break;
    case Kind::unknown:
        badge = QStringLiteral("未确认");
        tone = Theme::Tone::orange;
        m_stateText = item.state.text;
        break;
    }
    m_badge->setText(m_badge->fontMetrics().elidedText(badge, Qt::ElideRight, m_badge->width()));
    m_badge->setProperty("fullText", badge);
    QPalette badgePalette = m_badge->palette();
    badgePalette.setColor(QPalette::WindowText, Theme::color(tone, palette()));
    m_badge->setPalette(badgePalette);
    m_badge->setToolTip(Theme::plainToolTip(m_stateText));
    m_progress->setVisible(spinning);
    m_retryButton->setVisible(retry);
    setToolTip(Theme::plainToolTip(
        image && image->fileName ? *image->fileName + QStringLiteral(" · ") + m_stateText : m_stateText));
    setAccessibleName(QStringLiteral("附件 · ") + m_stateText);
}

QString MacChatThumbnail::badgeText() const {
    return m_badge->property("fullText").toString();
}

bool MacChatThumbnail::isRetryVisible() const {
    return !m_retryButton->isHidden();
}

bool MacChatThumbnail::isSpinning() const {
    return !m_progress->isHidden();
}

QSize MacChatThumbnail::popoverSize(const QSize& image) {
    const double width = image.width();
    const double height = image.height();
    const double scale =
        std::min({popoverLimit / std::max(width, 1.0), popoverLimit / std::max(height, 1.0), 1.0});
    return QSize(std::max(int(std::lround(scale * width)), popoverMinimum),
                 std::max(int(std::lround(scale * height)), popoverMinimum));
}

void MacChatThumbnail::togglePreview() {
    if (m_popover) {
        m_popover->close();
        m_popover->deleteLater();
        m_popover = nullptr;
        return;
    }
    if (m_image.isNull()) {
        return;
    }
    const QSize size = popoverSize(m_image.deviceIndependentSize().toSize());
    auto* popup = new QFrame(this, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(6, 6, 6, 6);
    auto* view = new QLabel(popup);
    view->setAlignment(Qt::AlignCenter);
    view->setFixedSize(size);
    view->setPixmap(m_image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    layout->addWidget(view);
    popup->adjustSize();
    // Above the tile, as a popover prefers its top edge.
    PopoverPlacement::place(*popup, *this, Qt::TopEdge, 4);
    popup->show();
    m_popover = popup;
}

bool MacChatThumbnail::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_preview && event->type() == QEvent::MouseButtonRelease) {
        togglePreview();
        return true;
    }
    return QFrame::eventFilter(watched, event);
}

void MacChatThumbnail::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        applyBorder();
    }
}

} // namespace vl
