#include "terminal/TerminalStatusView.h"

#include "platform/ActivityIndicator.h"
#include "platform/Symbols.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace vl {

namespace {

// The terminal's background, so the overlay reads as part of the terminal.
const QColor background = QColor::fromRgbF(0.065f, 0.065f, 0.065f);
const QColor secondaryText = QColor::fromRgbF(1, 1, 1, 0.55f);

} // namespace

TerminalStatusView::TerminalStatusView(QWidget* parent) : QWidget(parent) {
    m_stack = new QWidget(this);
    auto* layout = new QVBoxLayout(m_stack);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    icon = new QLabel(m_stack);
    icon->setFixedSize(34, 34);
    icon->setAlignment(Qt::AlignCenter);

    title = new QLabel(QStringLiteral("正在连接终端"), m_stack);
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(20);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    QPalette titlePalette = title->palette();
    titlePalette.setColor(QPalette::WindowText, QColor::fromRgbF(1, 1, 1, 0.88f));
    title->setPalette(titlePalette);

    detail = new QLabel(m_stack);
    detail->setTextFormat(Qt::PlainText);
    detail->setAlignment(Qt::AlignCenter);
    detail->setWordWrap(true);
    QFont detailFont = detail->font();
    detailFont.setPointSizeF(13);
    detail->setFont(detailFont);
    QPalette detailPalette = detail->palette();
    detailPalette.setColor(QPalette::WindowText, secondaryText);
    detail->setPalette(detailPalette);
    detail->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);

    spinner = new ActivityIndicator(m_stack);

    retry = new QPushButton(QStringLiteral("重新连接"), m_stack);
    retry->setMinimumHeight(32);
    connect(retry, &QPushButton::clicked, this, [this] {
        if (onRetry) {
            onRetry();
        }
    });

    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addWidget(detail);
    layout->addWidget(spinner, 0, Qt::AlignHCenter);
    layout->addWidget(retry, 0, Qt::AlignHCenter);

    // At most 460 wide and 32 clear of either side; its centre 18 above the middle.
    m_stack->setMaximumWidth(460);
    m_stack->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(32, 0, 32, 36);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(m_stack, 100);
    row->addStretch(1);
    outer->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
}

void TerminalStatusView::setIcon(const QString& symbol) {
    m_iconName = symbol;
    icon->setPixmap(symbol.isEmpty() ? QPixmap()
                                     : Symbols::icon(symbol, secondaryText).pixmap(34, 34, QIcon::Normal));
}

void TerminalStatusView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), background);
}

} // namespace vl
