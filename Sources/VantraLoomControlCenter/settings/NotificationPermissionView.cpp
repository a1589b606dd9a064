#include "settings/NotificationPermissionView.h"

#include "chat/MacNotificationCoordinator.h"

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace vl {

namespace {

QLabel* caption(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    return label;
}

} // namespace

NotificationPermissionView::NotificationPermissionView(MacNotificationCoordinator& coordinator,
                                                       QWidget* parent)
    : QWidget(parent), m_coordinator(coordinator) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_status = caption(this);
    m_status->setObjectName(QStringLiteral("notification-permission"));
    m_status->setForegroundRole(QPalette::PlaceholderText);
    m_error = caption(this);
    m_error->setObjectName(QStringLiteral("notification-delivery-error"));
    m_error->setStyleSheet(QStringLiteral("color: #e67e00;"));
    m_open = new QPushButton(QStringLiteral("打开系统设置"), this);
    layout->addWidget(m_status);
    layout->addWidget(m_error);
    layout->addWidget(m_open, 0, Qt::AlignLeft);

    const std::optional<QStringList> command = settingsCommand();
    // Without a known settings program there is nothing the button could open.
    m_open->setVisible(command.has_value());
    if (command) {
        connect(m_open, &QPushButton::clicked, this,
                [command] { QProcess::startDetached(command->first(), command->mid(1)); });
    }
    connect(&m_coordinator, &MacNotificationCoordinator::permissionStatusChanged, this,
            &NotificationPermissionView::update);
    connect(&m_coordinator, &MacNotificationCoordinator::deliveryErrorChanged, this,
            &NotificationPermissionView::update);
    update();
}

std::optional<QStringList> NotificationPermissionView::settingsCommand() {
    const QList<QStringList> candidates = {
        {QStringLiteral("gnome-control-center"), QStringLiteral("notifications")},
        {QStringLiteral("systemsettings"), QStringLiteral("kcm_notifications")},
    };
    for (const QStringList& candidate : candidates) {
        const QString program = QStandardPaths::findExecutable(candidate.first());
        if (!program.isEmpty())
            return QStringList{program} + candidate.mid(1);
    }
    return std::nullopt;
}

void NotificationPermissionView::update() {
    m_status->setText(m_coordinator.permissionStatus());
    const std::optional<QString> error = m_coordinator.deliveryError();
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
}

} // namespace vl
