#include "peer/MacPeerSettingsView.h"

#include "peer/MacPeerConfiguration.h"
#include "peer/MacPeerService.h"
#include "platform/Error.h"
#include "platform/FormSection.h"
#include "platform/Symbols.h"
#include "platform/Theme.h"

#include <QAbstractItemView>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace vl {

namespace {

void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // The row may hold the button being clicked: it goes once its event has returned.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

QLabel* caption(const QString& text, Theme::Tone tone = Theme::Tone::secondary) {
    return Theme::label(text, Theme::TextStyle::caption, tone);
}

} // namespace

MacPeerSettingsView::MacPeerSettingsView(MacPeerService& service, QList<ConnectionSettings> profiles,
                                         QWidget* parent)
    : QWidget(parent), m_service(service), m_profiles(std::move(profiles)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(Theme::pageMargin, Theme::pageMargin, Theme::pageMargin, Theme::pageMargin);
    layout->setSpacing(Theme::sectionSpacing);

    auto* identity = new FormSection(QStringLiteral("让远端 Agent 使用这台电脑"), this);
    identity->addRow(
        Theme::label(QStringLiteral("App 保持运行即可，不需要打开终端，也不依赖 CLI。关闭窗口仍可用；"
                                    "退出 App 会断开 Peer 并停止它执行中的命令。"),
                     Theme::TextStyle::body, Theme::Tone::secondary));
    m_deviceID = caption(QString(), Theme::Tone::primary);
    m_deviceID->setObjectName(QStringLiteral("peer-device-id"));
    Theme::makeSelectable(m_deviceID);
    identity->addRow(m_deviceID);
    identity->addRow(caption(QStringLiteral("App 与 CLI 独立授权。多个 App 窗口和重连共用此 ID；使用 vl peer "
                                            "list 查询，使用 --device 精确选择。")));
    layout->addWidget(identity);

    auto* hosts = new FormSection(QStringLiteral("选择授权的 Host"), this);
    auto* hostList = new QWidget;
    m_hostRows = new QVBoxLayout(hostList);
    m_hostRows->setContentsMargins(0, 0, 0, 0);
    m_hostRows->setSpacing(2);
    hosts->addRow(hostList);
    m_hostStatus = caption(QString());
    m_hostStatus->setObjectName(QStringLiteral("peer-host-status"));
    hosts->addRow(m_hostStatus);
    layout->addWidget(hosts);

    auto* permission = new FormSection(QStringLiteral("本机权限 · 仅限此 Host"), this);
    m_permissionSection = permission;
    m_enabled = new QCheckBox(QStringLiteral("允许此 Host 使用本机工具"));
    m_enabled->setObjectName(QStringLiteral("peer-enabled"));
    permission->addRow(m_enabled);

    auto* editor = new QWidget;
    auto* editorLayout = new QVBoxLayout(editor);
    editorLayout->setContentsMargins(0, 0, 0, 0);
    editorLayout->setSpacing(10);
    auto* header = new QHBoxLayout;
    m_rootCount = Theme::label(QString());
    header->addWidget(m_rootCount);
    header->addStretch();
    auto* choose =
        new QPushButton(Symbols::icon(QStringLiteral("folder.badge.plus")), QStringLiteral("选择多个目录…"));
    choose->setObjectName(QStringLiteral("peer-choose-roots"));
    header->addWidget(choose);
    editorLayout->addLayout(header);
    auto* entry = new QHBoxLayout;
    m_input = new QLineEdit;
    m_input->setObjectName(QStringLiteral("peer-root-input"));
    m_input->setAccessibleName(QStringLiteral("开放目录路径"));
    m_input->setPlaceholderText(QStringLiteral("例如 ~/Projects（无需引号）"));
    entry->addWidget(m_input, 1);
    m_add = new QPushButton(Symbols::icon(QStringLiteral("plus")), QStringLiteral("添加"));
    m_add->setObjectName(QStringLiteral("peer-add-root"));
    entry->addWidget(m_add);
    editorLayout->addLayout(entry);
    m_rootRows = new QVBoxLayout;
    m_rootRows->setSpacing(6);
    editorLayout->addLayout(m_rootRows);
    m_noRoots = caption(QStringLiteral("尚未开放目录"));
    editorLayout->addWidget(m_noRoots);
    editorLayout->addWidget(caption(
        QStringLiteral("支持手输完整路径、空格与中文，或在选择器中多选。相对路径和命令默认使用第一项；"
                       "其他目录使用绝对路径。移除最后一项会关闭文件和命令权限。")));
    m_editorErrorLabel = caption(QString(), Theme::Tone::orange);
    m_editorErrorLabel->setObjectName(QStringLiteral("peer-editor-error"));
    editorLayout->addWidget(m_editorErrorLabel);
    permission->addRow(editor);

    auto* files = new QWidget;
    auto* filesLayout = new QHBoxLayout(files);
    filesLayout->setContentsMargins(0, 0, 0, 0);
    filesLayout->addWidget(Theme::label(QStringLiteral("文件权限")));
    filesLayout->addStretch();
    m_files = new QButtonGroup(this);
    m_files->setExclusive(true);
    const QList<std::pair<MacPeerPermission::FileAccess, QString>> levels = {
        {MacPeerPermission::FileAccess::off, QStringLiteral("关闭")},
        {MacPeerPermission::FileAccess::ro, QStringLiteral("只读")},
        {MacPeerPermission::FileAccess::rw, QStringLiteral("读写")}};
    for (const auto& [level, title] : levels) {
        auto* button = new QPushButton(title);
        button->setCheckable(true);
        button->setObjectName(QStringLiteral("peer-files-") + MacPeerPermission::rawValue(level));
        m_files->addButton(button, static_cast<int>(level));
        filesLayout->addWidget(button);
    }
    permission->addRow(files);
    QLabel* writeWarning = caption(
        QStringLiteral("读写权限可改动开放目录中的启动文件：目录含 shell 配置文件（如 ~/.bashrc、~/.profile）"
                       "或自动启动项（~/.config/autostart）时，远端 Agent 可借此执行命令。"),
        Theme::Tone::orange);
    writeWarning->setObjectName(QStringLiteral("peer-files-rw-warning"));
    permission->addRow(writeWarning);
    m_execute = new QCheckBox(QStringLiteral("允许执行命令（完整的当前用户权限）"));
    m_execute->setObjectName(QStringLiteral("peer-execute"));
    permission->addRow(m_execute);
    permission->addRow(caption(
        QStringLiteral(
            "目录限制只约束文件工具，不限制命令执行。开启命令权限后，远端 Agent 可以访问当前用户能访问的"
            "其他目录与资源。系统不会另行询问隐私授权。"),
        Theme::Tone::orange));
    auto* revoke = new QPushButton(QStringLiteral("撤销此 Host 的全部授权"));
    revoke->setObjectName(QStringLiteral("peer-revoke"));
    QPalette red = revoke->palette();
    red.setColor(QPalette::ButtonText, Theme::color(Theme::Tone::red, red));
    revoke->setPalette(red);
    permission->addRow(Theme::buttonRow({revoke}));
    permission->addRow(
        caption(QStringLiteral("授权关闭时仍可发现设备，但不能读写文件或执行命令。撤销会停止正在执行的命令；"
                               "已经写入的文件不会自动撤回。")));
    layout->addWidget(permission);

    m_serviceError = Theme::label(QString(), Theme::TextStyle::body, Theme::Tone::orange);
    m_serviceError->setObjectName(QStringLiteral("peer-service-error"));
    Theme::makeSelectable(m_serviceError);
    layout->addWidget(m_serviceError);
    layout->addStretch();

    connect(m_enabled, &QCheckBox::toggled, this,
            [this](bool on) { setField([on](MacPeerPermission& p) { p.enabled = on; }); });
    connect(m_execute, &QCheckBox::toggled, this,
            [this](bool on) { setField([on](MacPeerPermission& p) { p.execute = on; }); });
    connect(m_files, &QButtonGroup::idClicked, this, [this](int id) {
        setField([id](MacPeerPermission& p) { p.files = static_cast<MacPeerPermission::FileAccess>(id); });
    });
    connect(revoke, &QPushButton::clicked, this, [this] {
        if (const auto edited = profile()) {
            m_service.setPermission(MacPeerPermission{}, *edited);
        }
    });
    connect(choose, &QPushButton::clicked, this, &MacPeerSettingsView::chooseRoots);
    connect(m_add, &QPushButton::clicked, this, [this] { addRoots({m_input->text()}); });
    connect(m_input, &QLineEdit::returnPressed, this, [this] { addRoots({m_input->text()}); });
    connect(m_input, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_add->setEnabled(!text.isEmpty()); });
    connect(&m_service, &MacPeerService::changed, this, &MacPeerSettingsView::refresh);
    refresh();
}

QString MacPeerSettingsView::input() const {
    return m_input->text();
}

void MacPeerSettingsView::setProfiles(QList<ConnectionSettings> profiles) {
    m_profiles = std::move(profiles);
    refresh();
}

std::optional<ConnectionSettings> MacPeerSettingsView::profile() const {
    for (const ConnectionSettings& candidate : m_profiles) {
        if (m_selection && candidate.profileID == *m_selection) {
            return candidate;
        }
    }
    for (const ConnectionSettings& candidate : m_profiles) {
        if (!candidate.hostID.isEmpty()) {
            return candidate;
        }
    }
    return std::nullopt;
}

void MacPeerSettingsView::select(const QUuid& profileID) {
    m_selection = profileID;
    refresh();
}

void MacPeerSettingsView::setField(const std::function<void(MacPeerPermission&)>& change) {
    const std::optional<ConnectionSettings> edited = profile();
    if (!edited) {
        return;
    }
    MacPeerPermission grant = m_service.permission(*edited);
    change(grant);
    m_service.setPermission(grant, *edited);
    // A refused change shows the stored grant again.
    refresh();
}

void MacPeerSettingsView::addRoots(const QStringList& paths) {
    const std::optional<ConnectionSettings> edited = profile();
    if (!edited) {
        return;
    }
    MacPeerPermission grant = m_service.permission(*edited);
    grant.roots += paths;
    MacPeerPermission validated;
    try {
        validated = grant.validated();
    } catch (...) {
        m_editorError = Error::describe(std::current_exception());
        refresh();
        return;
    }
    m_service.setPermission(validated, *edited);
    if (m_service.permission(*edited) == validated) {
        m_input->clear();
        m_editorError.reset();
    }
    refresh();
}

void MacPeerSettingsView::removeRoot(const QString& path) {
    const std::optional<ConnectionSettings> edited = profile();
    if (!edited) {
        return;
    }
    MacPeerPermission grant = m_service.permission(*edited);
    grant.roots.removeAll(path);
    if (grant.roots.isEmpty()) {
        grant.files = MacPeerPermission::FileAccess::off;
        grant.execute = false;
    }
    m_service.setPermission(grant, *edited);
    m_editorError.reset();
    refresh();
}

void MacPeerSettingsView::makeDefault(const QString& path) {
    const std::optional<ConnectionSettings> edited = profile();
    if (!edited) {
        return;
    }
    MacPeerPermission grant = m_service.permission(*edited);
    grant.roots.removeAll(path);
    grant.roots.prepend(path);
    m_service.setPermission(grant, *edited);
    refresh();
}

void MacPeerSettingsView::chooseRoots() {
    const QStringList chosen = m_chooseFolders(this);
    if (!chosen.isEmpty()) {
        addRoots(chosen);
    }
}

QStringList MacPeerSettingsView::askForFolders(QWidget* parent) {
    QFileDialog dialog(parent, QStringLiteral("选择允许 Peer 文件工具访问的目录"));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    // The non-native dialog selects one folder unless its views allow more.
    for (QAbstractItemView* view : dialog.findChildren<QAbstractItemView*>()) {
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }
    if (dialog.exec() != QDialog::Accepted) {
        return {};
    }
    return dialog.selectedFiles();
}

void MacPeerSettingsView::rebuildHosts() {
    clearLayout(m_hostRows);
    const std::optional<ConnectionSettings> edited = profile();
    for (const ConnectionSettings& candidate : m_profiles) {
        if (candidate.hostID.isEmpty()) {
            continue;
        }
        auto* row = new QPushButton;
        row->setFlat(true);
        row->setObjectName(QStringLiteral("peer-host-row"));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(4, 2, 4, 2);
        rowLayout->addWidget(Theme::label(candidate.displayName()));
        rowLayout->addStretch();
        if (edited && edited->profileID == candidate.profileID) {
            auto* check = new QLabel;
            check->setObjectName(QStringLiteral("peer-host-check"));
            check->setPixmap(Symbols::icon(QStringLiteral("checkmark")).pixmap(14, 14));
            rowLayout->addWidget(check);
        }
        row->setMinimumHeight(26);
        const QUuid id = candidate.profileID;
        connect(row, &QPushButton::clicked, this, [this, id] { select(id); });
        m_hostRows->addWidget(row);
    }
    m_hostStatus->setText(!edited ? QStringLiteral("请先添加连接，并等待发现具体 Host。")
                                  : m_service.statuses().value(MacPeerConfiguration::scope(*edited),
                                                               QStringLiteral("等待连接")));
}

void MacPeerSettingsView::rebuildRoots() {
    clearLayout(m_rootRows);
    const std::optional<ConnectionSettings> edited = profile();
    const QStringList roots = edited ? m_service.permission(*edited).roots : QStringList();
    m_rootCount->setText(QStringLiteral("开放目录 · %1/32").arg(roots.size()));
    for (qsizetype i = 0; i < roots.size(); ++i) {
        const QString root = roots[i];
        auto* row = new QWidget;
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        auto* icon = new QLabel;
        icon->setPixmap(
            Symbols::icon(QStringLiteral("folder"), Theme::color(Theme::Tone::secondary, palette()))
                .pixmap(14, 14));
        rowLayout->addWidget(icon, 0, Qt::AlignTop);
        QLabel* path = caption(root, Theme::Tone::primary);
        Theme::makeSelectable(path);
        rowLayout->addWidget(path, 1, Qt::AlignTop);
        if (i == 0) {
            rowLayout->addWidget(caption(QStringLiteral("默认")), 0, Qt::AlignTop);
        } else {
            auto* makeDefault = new QPushButton(QStringLiteral("设为默认"));
            makeDefault->setFont(Theme::font(Theme::TextStyle::caption));
            makeDefault->setObjectName(QStringLiteral("peer-make-default"));
            connect(makeDefault, &QPushButton::clicked, this, [this, root] { this->makeDefault(root); });
            rowLayout->addWidget(makeDefault, 0, Qt::AlignTop);
        }
        auto* remove = new QToolButton;
        remove->setIcon(
            Symbols::icon(QStringLiteral("minus.circle"), Theme::color(Theme::Tone::red, palette())));
        remove->setAutoRaise(true);
        remove->setToolTip(QStringLiteral("移除该目录的授权"));
        remove->setAccessibleName(QStringLiteral("移除 ") + root);
        remove->setObjectName(QStringLiteral("peer-remove-root"));
        connect(remove, &QToolButton::clicked, this, [this, root] { removeRoot(root); });
        rowLayout->addWidget(remove, 0, Qt::AlignTop);
        m_rootRows->addWidget(row);
    }
    m_noRoots->setVisible(roots.isEmpty());
}

void MacPeerSettingsView::refresh() {
    m_deviceID->setText(m_service.configuration().deviceID);
    const std::optional<ConnectionSettings> edited = profile();
    const QString scope = edited ? MacPeerConfiguration::scope(*edited) : QString();
    if (scope != m_editorScope) {
        // Another connection: a fresh folder editor.
        m_editorScope = scope;
        m_input->clear();
        m_editorError.reset();
    }
    rebuildHosts();
    m_permissionSection->setVisible(edited.has_value());
    const MacPeerPermission grant = edited ? m_service.permission(*edited) : MacPeerPermission{};
    {
        const QSignalBlocker enabled(m_enabled);
        const QSignalBlocker execute(m_execute);
        m_enabled->setChecked(grant.enabled);
        m_execute->setChecked(grant.execute);
        m_files->button(static_cast<int>(grant.files))->setChecked(true);
    }
    rebuildRoots();
    m_add->setEnabled(!m_input->text().isEmpty());
    m_editorErrorLabel->setText(m_editorError.value_or(QString()));
    m_editorErrorLabel->setVisible(m_editorError.has_value());
    m_serviceError->setText(m_service.error().value_or(QString()));
    m_serviceError->setVisible(m_service.error().has_value());
}

} // namespace vl
