#include "infrastructure/DiagnosticsSettingsView.h"

#include "infrastructure/AppDiagnostics.h"
#include "platform/ActivityIndicator.h"
#include "platform/FormSection.h"
#include "platform/Futures.h"
#include "platform/Paths.h"
#include "platform/Theme.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vl {

namespace {

std::optional<QString> askForDestination(QWidget* parent) {
    QFileDialog dialog(parent, QStringLiteral("导出诊断日志"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QStringLiteral("纯文本 (*.log *.txt)"));
    dialog.setDefaultSuffix(QStringLiteral("log"));
    dialog.setDirectory(Paths::homeDirectory());
    dialog.selectFile(QStringLiteral("VantraLoom-diagnostics.log"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().constFirst();
}

} // namespace

DiagnosticsSettingsView::DiagnosticsSettingsView(AppDiagnostics& log, QWidget* parent)
    : QWidget(parent), m_log(log), m_chooser(askForDestination) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(Theme::pageMargin, Theme::pageMargin, Theme::pageMargin, Theme::pageMargin);
    auto* section = new FormSection(QStringLiteral("诊断日志"), this);
    layout->addWidget(section);
    layout->addStretch();

    section->addRow(Theme::label(
        QStringLiteral("自动记录连接阶段、网络错误、配置保存和内网服务状态。保留今天及前两天的日志，"
                       "过期自动删除；每天最多 8 MB，写满后覆盖最早的日志。")));
    section->addRow(Theme::label(
        QStringLiteral("不记录密码、配对码、终端内容或聊天内容。日志包含连接地址，方便定位网络问题。"),
        Theme::TextStyle::caption, Theme::Tone::secondary));

    QLabel* folder = Theme::label(m_log.directoryPath());
    folder->setObjectName(QStringLiteral("log-directory"));
    folder->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Theme::makeSelectable(folder);
    section->addLabeledRow(QStringLiteral("日志目录"), folder);

    auto* actions = new QWidget;
    auto* actionsLayout = new QHBoxLayout(actions);
    actionsLayout->setContentsMargins(0, 0, 0, 0);
    actionsLayout->setSpacing(Theme::rowSpacing);
    auto* open = new QPushButton(QStringLiteral("打开日志文件夹"));
    open->setObjectName(QStringLiteral("open-log-folder"));
    m_export = new QPushButton(QStringLiteral("导出日志…"));
    m_export->setObjectName(QStringLiteral("export-logs"));
    m_progress = new ActivityIndicator;
    actionsLayout->addWidget(open);
    actionsLayout->addWidget(m_export);
    actionsLayout->addWidget(m_progress);
    actionsLayout->addStretch();
    section->addRow(actions);

    m_openFailureLabel = Theme::label(QString(), Theme::TextStyle::body, Theme::Tone::orange);
    m_openFailureLabel->setObjectName(QStringLiteral("open-log-folder-failure"));
    Theme::makeSelectable(m_openFailureLabel);
    m_openFailureRow = section->addRow(m_openFailureLabel);

    m_resultLabel = Theme::label(QString());
    m_resultLabel->setObjectName(QStringLiteral("export-result"));
    Theme::makeSelectable(m_resultLabel);
    m_resultRow = section->addRow(m_resultLabel);

    section->addRow(
        Theme::label(QStringLiteral("重现一次问题后导出日志；客户端和作为内网服务的电脑都可分别导出。"),
                     Theme::TextStyle::caption, Theme::Tone::secondary));

    connect(open, &QPushButton::clicked, this, &DiagnosticsSettingsView::openFolder);
    connect(m_export, &QPushButton::clicked, this, &DiagnosticsSettingsView::exportLogs);
    refresh();
}

void DiagnosticsSettingsView::openFolder() {
    m_openFailure.reset();
    refresh();
    m_opener.open(m_log.directoryPath(), this, [this](std::optional<QString> failure) {
        // Without a file manager the user still has the path above to copy.
        if (failure) {
            m_openFailure = QStringLiteral("无法打开日志文件夹（") + *failure +
                            QStringLiteral("）。请确认已安装文件管理器，或复制上面的日志目录后手动打开。");
        }
        refresh();
        emit folderOpened();
    });
}

void DiagnosticsSettingsView::exportLogs() {
    if (m_exporting) {
        return;
    }
    const std::optional<QString> destination = m_chooser(this);
    if (!destination || destination->isEmpty()) {
        return;
    }
    m_exporting = true;
    refresh();
    Futures::whenFinished(m_log.exportTo(*destination), this, [this](QFuture<void> done) {
        try {
            done.waitForFinished();
            m_result = QStringLiteral("日志已导出。");
        } catch (...) {
            // Whatever failed, the user gets the one text; the error itself is not shown.
            m_result = QStringLiteral("无法写入日志文件，请检查目录权限和磁盘空间。");
        }
        m_exporting = false;
        refresh();
        emit exportFinished();
    });
}

void DiagnosticsSettingsView::refresh() {
    m_export->setEnabled(!m_exporting);
    m_progress->setVisible(m_exporting);
    m_resultLabel->setText(m_result.value_or(QString()));
    m_resultRow->setVisible(m_result.has_value());
    m_openFailureLabel->setText(m_openFailure.value_or(QString()));
    m_openFailureRow->setVisible(m_openFailure.has_value());
}

} // namespace vl
