#include "cli/CLIPairingSheet.h"

#include "cli/CLIPairing.h"
#include "platform/Theme.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace vl {

CLIPairingSheet::CLIPairingSheet(QString code, const QString& title, const QString& detail, QWidget* parent)
    : QDialog(parent), m_code(std::move(code)) {
    setWindowModality(Qt::WindowModal);
    setFixedWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    QLabel* heading = Theme::label(title, Theme::TextStyle::headline);
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);

    if (const std::optional<QImage> image = CLIPairing::qrCode(m_code)) {
        auto* qr = new QLabel;
        qr->setPixmap(
            QPixmap::fromImage(image->scaled(qrSize, qrSize, Qt::IgnoreAspectRatio, Qt::FastTransformation)));
        qr->setFixedSize(qrSize + 32, qrSize + 32);
        qr->setAlignment(Qt::AlignCenter);
        qr->setAutoFillBackground(true);
        QPalette white = qr->palette();
        white.setColor(QPalette::Window, Qt::white);
        qr->setPalette(white);
        qr->setObjectName(QStringLiteral("pairing-qr"));
        layout->addWidget(qr, 0, Qt::AlignHCenter);
    }

    QLabel* details = Theme::label(detail);
    details->setAlignment(Qt::AlignCenter);
    layout->addWidget(details);
    QLabel* warning = Theme::label(QStringLiteral("配对码包含连接权限，仅分享给自己的设备。"),
                                   Theme::TextStyle::caption, Theme::Tone::secondary);
    warning->setAlignment(Qt::AlignCenter);
    layout->addWidget(warning);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_copy = new QPushButton(QStringLiteral("复制配对码"));
    m_copy->setAutoDefault(false);
    m_done = new QPushButton(QStringLiteral("完成"));
    m_done->setDefault(true);
    buttons->addWidget(m_copy);
    buttons->addWidget(m_done);
    buttons->addStretch();
    layout->addLayout(buttons);

    connect(m_copy, &QPushButton::clicked, this, &CLIPairingSheet::copy);
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
}

void CLIPairingSheet::copy() {
    auto* data = new QMimeData;
    data->setText(m_code);
    // Clipboard managers (Klipper and others that honour the hint) do not keep a secret.
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setMimeData(data);
    m_copied = true;
    m_copy->setText(QStringLiteral("已复制配对码"));
}

} // namespace vl
