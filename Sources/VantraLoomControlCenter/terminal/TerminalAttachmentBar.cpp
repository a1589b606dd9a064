#include "terminal/TerminalAttachmentBar.h"

#include "platform/ActivityIndicator.h"
#include "platform/Symbols.h"
#include "terminal/TerminalAttachments.h"

#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace vl {

namespace {

const QColor background = QColor::fromRgbF(0.065f, 0.065f, 0.065f);
const QColor primaryText = QColor::fromRgbF(0.88f, 0.88f, 0.88f);
const QColor secondaryText = QColor::fromRgbF(1, 1, 1, 0.55f);
const QColor errorRed(0xFF, 0x45, 0x3A);

QFont captionFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(11);
    return font;
}

// One attachment: a rounded box of the quaternary fill.
class Tile : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(path, QColor::fromRgbF(1, 1, 1, 0.08f));
    }
};

} // namespace

TerminalAttachmentBar::TerminalAttachmentBar(TerminalAttachments* attachments, std::function<void()> send,
                                             std::function<void()> focusTerminal, QWidget* parent)
    : QWidget(parent), m_attachments(attachments), m_sendAction(std::move(send)),
      m_focusTerminal(std::move(focusTerminal)) {
    setFixedHeight(76);
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, primaryText);
    palette.setColor(QPalette::ButtonText, primaryText);
    palette.setColor(QPalette::Text, primaryText);
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::Base, background);
    palette.setColor(QPalette::Button, QColor::fromRgbF(0.2f, 0.2f, 0.2f));
    palette.setColor(QPalette::Light, QColor::fromRgbF(0.3f, 0.3f, 0.3f));
    palette.setColor(QPalette::Mid, QColor::fromRgbF(0.15f, 0.15f, 0.15f));
    palette.setColor(QPalette::Dark, QColor::fromRgbF(0.1f, 0.1f, 0.1f));
    setPalette(palette);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 12, 0);
    layout->setSpacing(12);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    m_tileHost = new QWidget();
    m_tileHost->setPalette(palette);
    m_scroll->horizontalScrollBar()->setPalette(palette);
    m_tileLayout = new QHBoxLayout(m_tileHost);
    m_tileLayout->setContentsMargins(0, 0, 0, 0);
    m_tileLayout->setSpacing(12);
    m_scroll->setWidget(m_tileHost);
    layout->addWidget(m_scroll, 1);

    m_error = new QLabel(m_tileHost);
    m_error->setTextFormat(Qt::PlainText);
    m_error->setFont(captionFont(font()));
    QPalette errorPalette = m_error->palette();
    errorPalette.setColor(QPalette::WindowText, errorRed);
    m_error->setPalette(errorPalette);

    m_sendColumn = new QWidget(this);
    auto* column = new QVBoxLayout(m_sendColumn);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    m_send = new QPushButton(m_sendColumn);
    m_send->setMinimumWidth(76);
    m_send->setToolTip(QStringLiteral("回车发送；图片上传完成后自动提交。Shift+回车换行。"));
    m_send->setFocusPolicy(Qt::NoFocus);
    auto* sendLabel = new QHBoxLayout(m_send);
    sendLabel->setContentsMargins(8, 0, 8, 0);
    m_sendSpinner = new ActivityIndicator(m_send);
    sendLabel->addWidget(m_sendSpinner);
    sendLabel->addStretch();
    connect(m_send, &QPushButton::clicked, this, [this] {
        if (m_sendAction) {
            m_sendAction();
        }
    });
    m_cancel = new QPushButton(QStringLiteral("取消发送"), m_sendColumn);
    m_cancel->setFlat(true);
    m_cancel->setFont(captionFont(font()));
    m_cancel->setFocusPolicy(Qt::NoFocus);
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        m_attachments->clearPendingSubmission();
        if (m_focusTerminal) {
            m_focusTerminal();
        }
    });
    column->addStretch();
    column->addWidget(m_send, 0, Qt::AlignRight);
    column->addWidget(m_cancel, 0, Qt::AlignRight);
    column->addStretch();
    layout->addWidget(m_sendColumn);

    connect(m_attachments, &TerminalAttachments::changed, this, &TerminalAttachmentBar::rebuild);
    rebuild();
}

QString TerminalAttachmentBar::statusText(const TerminalAttachments& attachments, int index) {
    const TerminalAttachments::State& state = attachments.items().at(index).state;
    switch (state.kind) {
    case TerminalAttachments::State::Kind::preparing:
        return QStringLiteral("处理中");
    case TerminalAttachments::State::Kind::uploading:
        return QStringLiteral("上传中");
    case TerminalAttachments::State::Kind::ready:
        return QStringLiteral("就绪");
    case TerminalAttachments::State::Kind::failed:
    case TerminalAttachments::State::Kind::unknown:
        return state.text;
    }
    return {};
}

void TerminalAttachmentBar::rebuild() {
    for (QWidget* tile : std::as_const(m_tiles)) {
        delete tile;
    }
    m_tiles.clear();
    m_tileLayout->removeWidget(m_error);
    while (QLayoutItem* item = m_tileLayout->takeAt(0)) {
        delete item;
    }

    const auto& items = m_attachments->items();
    for (int index = 0; index < items.size(); ++index) {
        const TerminalAttachments::Item& item = items.at(index);
        auto* tile = new Tile(m_tileHost);
        auto* row = new QHBoxLayout(tile);
        row->setContentsMargins(6, 6, 6, 6);
        row->setSpacing(6);

        auto* thumbnail = new QLabel(tile);
        thumbnail->setFixedSize(42, 42);
        thumbnail->setAlignment(Qt::AlignCenter);
        QImage image;
        if (item.image) {
            image.loadFromData(item.image->data());
        }
        if (!image.isNull()) {
            thumbnail->setPixmap(
                QPixmap::fromImage(image.scaled(42, 42, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        } else {
            thumbnail->setPixmap(Symbols::icon(QStringLiteral("photo"), secondaryText).pixmap(30, 30));
        }
        row->addWidget(thumbnail);

        auto* textColumn = new QVBoxLayout();
        textColumn->setSpacing(2);
        textColumn->setContentsMargins(0, 0, 0, 0);
        auto* status = new QLabel(statusText(*m_attachments, index), tile);
        status->setTextFormat(Qt::PlainText);
        status->setFont(captionFont(font()));
        QPalette statusPalette = status->palette();
        statusPalette.setColor(QPalette::WindowText, primaryText);
        status->setPalette(statusPalette);
        status->setWordWrap(true);
        status->setMinimumWidth(
            std::min(140, QFontMetrics(status->font()).horizontalAdvance(status->text()) + 2));
        status->setMaximumWidth(180);
        status->setMaximumHeight(QFontMetrics(status->font()).lineSpacing() * 2 + 2);
        textColumn->addStretch();
        textColumn->addWidget(status);
        const QUuid id = item.id;
        if (item.state.kind == TerminalAttachments::State::Kind::failed) {
            auto* retry = new QPushButton(QStringLiteral("重试"), tile);
            retry->setFont(captionFont(font()));
            retry->setFocusPolicy(Qt::NoFocus);
            retry->setStyleSheet(QStringLiteral("QPushButton { color: rgba(255,255,255,0.88); background: "
                                                "rgba(255,255,255,0.14); border: none; border-radius: 4px; "
                                                "padding: 1px 8px; } QPushButton:pressed { background: "
                                                "rgba(255,255,255,0.24); }"));
            connect(retry, &QPushButton::clicked, this, [this, id] {
                m_attachments->retry(id);
                if (m_focusTerminal) {
                    m_focusTerminal();
                }
            });
            textColumn->addWidget(retry, 0, Qt::AlignLeft);
        }
        textColumn->addStretch();
        row->addLayout(textColumn);

        auto* remove = new QPushButton(tile);
        remove->setFlat(true);
        remove->setIcon(Symbols::icon(QStringLiteral("xmark.circle.fill"), secondaryText));
        remove->setToolTip(QStringLiteral("移除图片"));
        remove->setAccessibleName(QStringLiteral("移除图片"));
        remove->setFocusPolicy(Qt::NoFocus);
        connect(remove, &QPushButton::clicked, this, [this, id] {
            m_attachments->remove(id);
            if (m_focusTerminal) {
                m_focusTerminal();
            }
        });
        row->addWidget(remove, 0, Qt::AlignTop);

        m_tileLayout->addWidget(tile);
        m_tiles.append(tile);
    }
    m_error->setText(m_attachments->error().value_or(QString()));
    m_error->setVisible(m_attachments->error().has_value());
    m_tileLayout->addWidget(m_error);
    m_tileLayout->addStretch();

    const bool pending = m_attachments->pendingSubmission().has_value();
    m_sendColumn->setVisible(!items.isEmpty() || !m_attachments->draft().isEmpty());
    m_sendSpinner->setVisible(pending);
    m_send->setText(pending ? QStringLiteral("      等待上传") : QStringLiteral("发送"));
    m_send->setIcon(pending ? QIcon() : Symbols::icon(QStringLiteral("arrow.up"), primaryText));
    m_send->setEnabled(!pending && m_attachments->canQueueSubmission());
    m_cancel->setVisible(pending);
}

void TerminalAttachmentBar::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), background);
}

} // namespace vl
