#include "infrastructure/AppUpdateSettingsView.h"

#include "infrastructure/MacAppUpdater.h"
#include "platform/FormSection.h"
#include "platform/Theme.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace vl {

AppUpdateSettingsView::AppUpdateSettingsView(MacAppUpdater& updater, QWidget* parent)
    : QWidget(parent), m_updater(updater) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(Theme::pageMargin, Theme::pageMargin, Theme::pageMargin, Theme::pageMargin);
    auto* section = new FormSection(QStringLiteral("软件更新"), this);
    layout->addWidget(section);
    layout->addStretch();

    m_version = Theme::label(QString());
    m_version->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    section->addLabeledRow(QStringLiteral("当前版本"), m_version);

    m_status = Theme::label(QString(), Theme::TextStyle::body, Theme::Tone::secondary);
    m_status->setObjectName(QStringLiteral("app-update-status"));
    section->addRow(m_status);

    m_lastChecked = Theme::label(QString(), Theme::TextStyle::caption, Theme::Tone::secondary);
    m_lastCheckedRow = section->addRow(m_lastChecked);

    auto* actions = new QWidget;
    auto* actionsLayout = new QHBoxLayout(actions);
    actionsLayout->setContentsMargins(0, 0, 0, 0);
    actionsLayout->setSpacing(Theme::rowSpacing);
    m_check = new QPushButton(QStringLiteral("检查更新…"));
    m_check->setObjectName(QStringLiteral("check-app-update"));
    QPushButton* download = Theme::linkButton(QStringLiteral("打开下载页"));
    download->setObjectName(QStringLiteral("open-download-page"));
    actionsLayout->addWidget(m_check);
    actionsLayout->addWidget(download);
    actionsLayout->addStretch();
    section->addRow(actions);

    m_automaticChecks = new QCheckBox(QStringLiteral("自动检查更新"));
    section->addRow(m_automaticChecks);
    m_automaticInstallation = new QCheckBox(QStringLiteral("自动下载并在退出时安装"));
    section->addRow(m_automaticInstallation);

    // Updates are never installed here: a found one opens its release page.
    section->addRow(Theme::label(
        QStringLiteral(
            "发现新版本时会在浏览器中打开它的发布页，由你下载安装；自动安装默认关闭。更新只影响此 App，"
            "Host 和远端会话继续运行。"),
        Theme::TextStyle::caption, Theme::Tone::secondary));

    connect(m_check, &QPushButton::clicked, &m_updater, &MacAppUpdater::check);
    connect(download, &QPushButton::clicked, this,
            [] { QDesktopServices::openUrl(MacAppUpdater::downloadURL); });
    // The toggles only ask; what they show always comes back from the updater.
    connect(m_automaticChecks, &QCheckBox::clicked, this, [this](bool on) {
        m_updater.setAutomaticChecks(on);
        refresh();
    });
    connect(m_automaticInstallation, &QCheckBox::clicked, this, [this](bool on) {
        m_updater.setAutomaticInstallation(on);
        refresh();
    });
    connect(&m_updater, &MacAppUpdater::changed, this, &AppUpdateSettingsView::refresh);
    refresh();
}

QString AppUpdateSettingsView::shortDateTime(const QDateTime& time, const QLocale& locale) {
    // Some locales' short time still shows seconds (the C locale's is "HH:mm:ss"): a moment of a
    // check reads better without them.
    static const QRegularExpression seconds(QStringLiteral("[:.]?s+"));
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    timeFormat.remove(seconds);
    return locale.toString(time.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           locale.toString(time.time(), timeFormat.trimmed());
}

void AppUpdateSettingsView::refresh() {
    m_version->setText(m_updater.version());
    m_status->setText(m_updater.status());
    Theme::apply(m_status, Theme::TextStyle::body,
                 m_updater.failed() ? Theme::Tone::orange : Theme::Tone::secondary);
    if (const auto& last = m_updater.lastChecked()) {
        const QDateTime local = last->toLocalTime();
        m_lastChecked->setText(QStringLiteral("上次检查：") + shortDateTime(local, QLocale()));
    }
    m_lastCheckedRow->setVisible(m_updater.lastChecked().has_value());
    m_check->setEnabled(m_updater.canCheck());
    m_automaticChecks->setChecked(m_updater.automaticChecks());
    m_automaticInstallation->setChecked(m_updater.automaticInstallation());
    m_automaticInstallation->setEnabled(m_updater.automaticChecks());
}

} // namespace vl
