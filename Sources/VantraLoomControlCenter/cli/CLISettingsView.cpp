#include "cli/CLISettingsView.h"

#include "cli/CLIConnectionSource.h"
#include "cli/CLIPairingSheet.h"
#include "cli/MacCLIInstaller.h"
#include "platform/ActivityIndicator.h"
#include "platform/Error.h"
#include "platform/FormSection.h"
#include "platform/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace vl {

namespace {

QLabel* caption(const QString& text) {
    return Theme::label(text, Theme::TextStyle::caption, Theme::Tone::secondary);
}

QLabel* selectableCaption() {
    QLabel* label = caption(QString());
    Theme::makeSelectable(label);
    return label;
}

QLabel* value() {
    QLabel* label = Theme::label(QString());
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

void presentPairingSheet(QWidget* parent, const QString& code) {
    CLIPairingSheet sheet(
        code, QStringLiteral("本机配对已配置"),
        QStringLiteral(
            "在手机 App 扫码添加连接，再从设置启动本机 Host。\n已运行的 Host 需要重启才能使用新配对。"),
        parent);
    sheet.exec();
}

} // namespace

CLISettingsView::CLISettingsView(MacCLIInstaller& installer, CLIConnectionSource& model, QWidget* parent)
    : QWidget(parent), m_installer(installer), m_model(model), m_presentSheet(presentPairingSheet) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(Theme::pageMargin, Theme::pageMargin, Theme::pageMargin, Theme::pageMargin);
    layout->setSpacing(Theme::sectionSpacing);

    auto* tool = new FormSection(QStringLiteral("VL 命令行"), this);
    m_shippedVersion = value();
    m_shippedVersionRow = tool->addLabeledRow(QStringLiteral("App 内置版本"), m_shippedVersion);
    m_shippedTextRow = tool->addRow(Theme::label(
        QStringLiteral("App 已包含完整运行环境，无需单独安装 VL、Node 或 npm。可选择将 vl 添加到终端 PATH；"
                       "命令独立于 App 窗口运行，并随 App 更新。"),
        Theme::TextStyle::body, Theme::Tone::secondary));
    m_export = new QPushButton;
    m_export->setObjectName(QStringLiteral("export-bundled-cli"));
    m_remove = new QPushButton(QStringLiteral("移除命令行入口"));
    m_remove->setObjectName(QStringLiteral("remove-bundled-cli"));
    m_shippedButtonsRow = tool->addRow(Theme::buttonRow({m_export, m_remove}));

    m_toolVersion = value();
    m_toolRow = tool->addLabeledRow(QStringLiteral("终端命令版本"), m_toolVersion);
    m_toolPath = selectableCaption();
    m_toolPathRow = tool->addRow(m_toolPath);
    m_nodeVersion = value();
    m_nodeRow = tool->addLabeledRow(QStringLiteral("Node"), m_nodeVersion);
    m_nodePath = selectableCaption();
    m_nodePathRow = tool->addRow(m_nodePath);
    m_progressRow = tool->addRow(new ActivityIndicator);
    m_status = Theme::label(QString());
    m_status->setObjectName(QStringLiteral("cli-install-status"));
    tool->addRow(m_status);
    m_check = new QPushButton(QStringLiteral("检测 CLI"));
    m_check->setObjectName(QStringLiteral("check-cli"));
    m_install = new QPushButton(QStringLiteral("安装独立 CLI"));
    m_install->setObjectName(QStringLiteral("install-cli"));
    tool->addRow(Theme::buttonRow({m_check, m_install}));
    tool->addRow(caption(
        QStringLiteral("检测不会更改现有命令或安装软件。App 的共享与中转服务不需要添加命令行入口。")));
    layout->addWidget(tool);

    auto* pairing = new FormSection(QStringLiteral("连接与配对"), this);
    m_profileName = value();
    m_profileRow = pairing->addLabeledRow(QStringLiteral("App 当前连接"), m_profileName);
    m_useProfile = new QPushButton(QStringLiteral("将当前连接用于 CLI"));
    m_useProfile->setObjectName(QStringLiteral("use-connection-for-cli"));
    m_useProfileRow = pairing->addRow(Theme::buttonRow({m_useProfile}));
    m_noProfileRow = pairing->addRow(
        Theme::label(QStringLiteral("先在「连接与通知」添加连接或粘贴配对码，再同步给 CLI。")));
    pairing->addRow(caption(QStringLiteral(
        "同步会更新 CLI 的默认 Relay 与配对信息，并备份原配置。已有 Host 在下次重启后使用新配置。")));
    m_messageLabel = Theme::label(QString());
    m_messageLabel->setObjectName(QStringLiteral("cli-message"));
    m_messageRow = pairing->addRow(m_messageLabel);
    layout->addWidget(pairing);

    auto* host = new FormSection(QStringLiteral("本机 Host"), this);
    m_pair = new QPushButton(QStringLiteral("创建新配对并配置本机…"));
    m_pair->setObjectName(QStringLiteral("create-pairing"));
    host->addRow(Theme::buttonRow({m_pair}));
    host->addRow(caption(QStringLiteral(
        "创建手机可扫描的配对码，保存到 App 和 CLI，并备份原 CLI 配置。已有 Host 需重启后生效。")));
    m_hostStatus = Theme::label(QString());
    m_hostStatus->setObjectName(QStringLiteral("host-status"));
    host->addRow(m_hostStatus);
    m_hostStart = new QPushButton(QStringLiteral("安装并启动本机 Host"));
    m_hostStart->setObjectName(QStringLiteral("host-start"));
    m_hostRestart = new QPushButton(QStringLiteral("重启 Host 并应用配置"));
    m_hostRestart->setObjectName(QStringLiteral("host-restart"));
    host->addRow(Theme::buttonRow({m_hostStart}));
    host->addRow(Theme::buttonRow({m_hostRestart}));
    host->addRow(caption(
        QStringLiteral("需要从手机或其他电脑访问这台电脑时启用。仅连接远端电脑时无需启动本机 Host。")));
    layout->addWidget(host);
    layout->addStretch();

    connect(m_export, &QPushButton::clicked, &m_installer, &MacCLIInstaller::exportCommand);
    connect(m_remove, &QPushButton::clicked, &m_installer, &MacCLIInstaller::removeCommand);
    connect(m_check, &QPushButton::clicked, &m_installer, &MacCLIInstaller::check);
    connect(m_install, &QPushButton::clicked, this, [this] { m_installer.install(true); });
    connect(m_hostStart, &QPushButton::clicked, this, [this] { m_installer.installHost(false); });
    connect(m_hostRestart, &QPushButton::clicked, this, [this] { m_installer.installHost(true); });
    connect(m_useProfile, &QPushButton::clicked, this, &CLISettingsView::exportConnection);
    connect(m_pair, &QPushButton::clicked, this, &CLISettingsView::createPairing);
    connect(&m_installer, &MacCLIInstaller::changed, this, &CLISettingsView::refresh);
    connect(&m_model, &CLIConnectionSource::activeProfileChanged, this, &CLISettingsView::refresh);
    refresh();
}

void CLISettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_installer.checked()) {
        m_installer.check();
    }
}

void CLISettingsView::exportConnection() {
    try {
        m_model.exportCLIConnection();
        m_message =
            QStringLiteral("CLI 已使用相同 Relay 和配对信息。多 Host 时使用 vl --host <Host ID> 选择目标。");
    } catch (...) {
        m_message = Error::describe(std::current_exception());
    }
    refresh();
}

void CLISettingsView::createPairing() {
    QString code;
    try {
        code = m_model.createLocalCLIPairing();
    } catch (...) {
        // The model's own error may name stores and files; the page keeps to its one text.
        m_message = QStringLiteral("配对配置未完成，请检查连接存储与 CLI 配置文件权限。");
        refresh();
        return;
    }
    m_message = QStringLiteral("新配对已写入 CLI 配置。");
    refresh();
    m_presentSheet(this, code);
}

void CLISettingsView::refresh() {
    const bool busy = m_installer.busy();
    const std::optional<QString> shipped = m_installer.appExtension().version();
    const bool exported = m_installer.commandExported();
    m_shippedVersion->setText(shipped.value_or(QString()));
    m_shippedVersionRow->setVisible(shipped.has_value());
    m_shippedTextRow->setVisible(shipped.has_value());
    m_shippedButtonsRow->setVisible(shipped.has_value());
    m_export->setText(exported ? QStringLiteral("修复命令行入口") : QStringLiteral("添加到命令行"));
    m_remove->setVisible(exported);
    m_shippedButtonsRow->setEnabled(!busy);

    const auto& tool = m_installer.available();
    m_toolRow->setVisible(tool.has_value());
    m_toolPathRow->setVisible(tool.has_value());
    m_toolVersion->setText(tool ? tool->version : QString());
    m_toolPath->setText(tool ? tool->path : QString());
    const auto& runtime = m_installer.runtime();
    m_nodeRow->setVisible(runtime.has_value());
    m_nodePathRow->setVisible(runtime.has_value());
    m_nodeVersion->setText(runtime ? runtime->node.version : QString());
    m_nodePath->setText(runtime ? runtime->node.path : QString());
    m_progressRow->setVisible(busy);
    m_status->setText(m_installer.status());
    Theme::apply(m_status, Theme::TextStyle::body,
                 m_installer.failed() ? Theme::Tone::orange : Theme::Tone::secondary);
    m_check->setEnabled(!busy);
    m_install->setVisible(!shipped.has_value());
    m_install->setEnabled(!busy);

    const std::optional<ConnectionSettings> profile = m_model.activeProfile();
    m_profileRow->setVisible(profile.has_value());
    m_useProfileRow->setVisible(profile.has_value());
    m_noProfileRow->setVisible(!profile.has_value());
    m_profileName->setText(profile ? profile->displayName() : QString());
    m_useProfile->setEnabled(!busy);
    m_messageRow->setVisible(m_message.has_value());
    m_messageLabel->setText(m_message.value_or(QString()));

    m_pair->setEnabled(!busy);
    m_hostStatus->setText(m_installer.hostStatus());
    const bool hostAllowed = !busy && m_installer.canRunHost();
    m_hostStart->setEnabled(hostAllowed);
    m_hostRestart->setEnabled(hostAllowed);
}

} // namespace vl
