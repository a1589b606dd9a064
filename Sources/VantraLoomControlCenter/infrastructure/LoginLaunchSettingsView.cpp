#include "infrastructure/LoginLaunchSettingsView.h"

#include "infrastructure/LoginLaunchSettings.h"
#include "platform/ActivityIndicator.h"
#include "platform/Theme.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace vl {

LoginLaunchSettingsView::LoginLaunchSettingsView(LoginLaunchSettings& settings, QWidget* parent)
    : QWidget(parent), m_settings(settings) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    auto* toggleRow = new QHBoxLayout;
    toggleRow->setSpacing(Theme::rowSpacing);
    m_toggle = new QCheckBox(QStringLiteral("登录电脑后自动启动"));
    m_toggle->setObjectName(QStringLiteral("launch-at-login"));
    m_progress = new ActivityIndicator;
    toggleRow->addWidget(m_toggle);
    toggleRow->addWidget(m_progress);
    toggleRow->addStretch();
    layout->addLayout(toggleRow);

    m_description = Theme::label(QString(), Theme::TextStyle::caption, Theme::Tone::secondary);
    m_description->setObjectName(QStringLiteral("launch-at-login-status"));
    layout->addWidget(m_description);

    m_openSettings = new QPushButton(QStringLiteral("打开系统登录项设置"));
    m_openSettings->setObjectName(QStringLiteral("open-login-items"));
    layout->addWidget(m_openSettings, 0, Qt::AlignLeft);

    m_error = Theme::label(QString(), Theme::TextStyle::caption, Theme::Tone::red);
    m_error->setObjectName(QStringLiteral("launch-at-login-error"));
    layout->addWidget(m_error);
    layout->addStretch();

    connect(m_toggle, &QCheckBox::clicked, this, [this](bool on) {
        m_settings.setEnabled(on);
        refresh(); // shows the state the settings hold until the change is read back
    });
    // The desktop session manages the entries in the autostart folder.
    connect(m_openSettings, &QPushButton::clicked, this, [] {
        QDesktopServices::openUrl(
            QUrl::fromLocalFile(QFileInfo(LoginItem::defaultEntryPath()).absolutePath()));
    });
    connect(&m_settings, &LoginLaunchSettings::changed, this, &LoginLaunchSettingsView::refresh);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            m_settings.refresh();
        }
    });
    refresh();
}

void LoginLaunchSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_settings.refresh();
}

void LoginLaunchSettingsView::refresh() {
    m_toggle->setChecked(m_settings.requested());
    m_toggle->setEnabled(m_settings.loaded() && !m_settings.updating());
    m_progress->setVisible(m_settings.updating());
    m_description->setText(m_settings.description());
    m_openSettings->setVisible(m_settings.status() == LoginItem::Status::requiresApproval);
    m_error->setText(m_settings.error().value_or(QString()));
    m_error->setVisible(m_settings.error().has_value());
}

} // namespace vl
