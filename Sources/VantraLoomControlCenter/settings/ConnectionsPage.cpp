#include "settings/ConnectionsPage.h"

#include "Shared/profile/LANConnection.h"
#include "Shared/profile/PairingCode.h"
#include "app/ControlCenterModel.h"
#include "chat/MacNotificationCoordinator.h"
#include "chat/SessionUIPreference.h"
#include "connections/ConnectionTestFailure.h"
#include "connections/MacConnectionCatalog.h"
#include "infrastructure/LoginLaunchSettings.h"
#include "infrastructure/LoginLaunchSettingsView.h"
#include "navigator/SessionWindowMode.h"
#include "platform/Error.h"
#include "platform/FormSection.h"
#include "platform/Graphemes.h"
#include "platform/Paths.h"
#include "platform/PlatformError.h"
#include "platform/Symbols.h"
#include "platform/UserDefaults.h"
#include "settings/NotificationPermissionView.h"
#include "settings/SessionWindowModePicker.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <utility>

namespace vl {

namespace {

const QString notificationsKey = QStringLiteral("agentNotificationsEnabled");

PlatformError editorError(const QString& text) {
    return PlatformError(ControlCenterModel::errorDomain, 1,
                         {{PlatformError::localizedDescriptionKey, text}});
}

QString describe(const std::exception& failure) {
    if (const auto* error = dynamic_cast<const Error*>(&failure))
        return error->description();
    return QString::fromUtf8(failure.what());
}

QLabel* plainLabel(const QString& text = {}, QWidget* parent = nullptr) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QLabel* caption(const QString& text) {
    QLabel* label = plainLabel(text);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

void setColor(QLabel* label, const QString& color) {
    label->setStyleSheet(color.isEmpty() ? QString() : QStringLiteral("color: %1;").arg(color));
}

// The host and the port text of a URL; the port falls back to `fallbackPort`.
struct SplitURL {
    bool tls = false;
    QString host;
    QString port;
};

SplitURL split(const QString& text, int fallbackPort) {
    const QUrl url(text, QUrl::StrictMode);
    SplitURL result;
    result.tls = url.isValid() && url.scheme().toLower() == QStringLiteral("wss");
    result.host = url.isValid() ? url.host() : QString();
    const int port = url.isValid() ? url.port(-1) : -1;
    result.port = QString::number(port >= 0 ? port : fallbackPort);
    return result;
}

} // namespace

ConnectionsPage::ConnectionsPage(ControlCenterModel& model, Options options, QWidget* parent)
    : QWidget(parent), m_model(model), m_options(std::move(options)) {
    m_lastWindowMode = defaults().stringValue(SessionWindowMode::defaultsKey);
    m_lastNotifications = defaults().boolValue(notificationsKey, true);

    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(buildSourceColumn());
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Sunken);
    row->addWidget(divider);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMinimumWidth(420);
    scroll->setWidget(buildForm());
    row->addWidget(scroll, 1);

    connect(&m_model, &ControlCenterModel::profilesChanged, this, [this] {
        rebuildRows();
        render();
    });
    connect(&m_model, &ControlCenterModel::activeProfileIDChanged, this, &ConnectionsPage::render);
    connect(&m_model, &ControlCenterModel::phoneHubStatusChanged, this, &ConnectionsPage::render);
    connect(&m_model, &ControlCenterModel::phoneHubOnlineChanged, this, &ConnectionsPage::render);
    connect(&m_model, &ControlCenterModel::settingsErrorChanged, this, &ConnectionsPage::render);

    // The page reacts to changes of the stored values only, wherever they were made.
    connect(&defaults(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == SessionWindowMode::defaultsKey) {
            const QString mode = defaults().stringValue(SessionWindowMode::defaultsKey);
            if (mode == m_lastWindowMode)
                return;
            m_lastWindowMode = mode;
            if (m_options.applySessionWindowMode)
                m_options.applySessionWindowMode();
            else
                qWarning("session window mode changed to %s, but no session shell is installed to apply it",
                         qPrintable(mode));
        } else if (key == notificationsKey) {
            const bool enabled = defaults().boolValue(notificationsKey, true);
            if (enabled == m_lastNotifications)
                return;
            m_lastNotifications = enabled;
            render();
            m_model.notificationSettingsChanged();
        } else if (key == SessionUIPreference::defaultsKey) {
            render();
        }
    });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            m_model.notificationSettingsChanged();
    });

    rebuildRows();
    render();
}

ConnectionsPage::~ConnectionsPage() {
    cancelProbe();
}

UserDefaults& ConnectionsPage::defaults() const {
    return m_options.defaults ? *m_options.defaults : UserDefaults::standard();
}

// ---------------------------------------------------------------------------------------------
// Layout

QWidget* ConnectionsPage::buildSourceColumn() {
    auto* column = new QWidget(this);
    column->setFixedWidth(210);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    auto* headline = new QLabel(QStringLiteral("连接源"), column);
    QFont bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    layout->addWidget(headline);

    auto* scroll = new QScrollArea(column);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget(scroll);
    m_rowsLayout = new QVBoxLayout(list);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(8);
    // This computer: shown for orientation, not a button.
    auto* local = new QWidget(list);
    auto* localLayout = new QHBoxLayout(local);
    localLayout->setContentsMargins(0, 0, 0, 0);
    auto* localIcon = new QLabel(local);
    localIcon->setPixmap(
        Symbols::icon(QStringLiteral("desktopcomputer"), palette().color(QPalette::PlaceholderText))
            .pixmap(16, 16));
    localLayout->addWidget(localIcon);
    auto* localText = new QLabel(QStringLiteral("本机"), local);
    localText->setForegroundRole(QPalette::PlaceholderText);
    localLayout->addWidget(localText, 1);
    m_rowsLayout->addWidget(local);
    m_rowsLayout->addStretch();
    scroll->setWidget(list);
    layout->addWidget(scroll, 1);

    auto* add = new QPushButton(Symbols::icon(QStringLiteral("plus")), QStringLiteral("添加连接"), column);
    connect(add, &QPushButton::clicked, this, &ConnectionsPage::reset);
    layout->addWidget(add);
    auto* import = new QPushButton(QStringLiteral("导入 VL 命令行配置"), column);
    connect(import, &QPushButton::clicked, this, [this] { importCLI(std::nullopt); });
    layout->addWidget(import);
    auto* choose = new QPushButton(QStringLiteral("选择配置文件…"), column);
    connect(choose, &QPushButton::clicked, this, &ConnectionsPage::chooseCLIFile);
    layout->addWidget(choose);

    m_messageLabel = plainLabel({}, column);
    m_messageLabel->setObjectName(QStringLiteral("connection-settings-message"));
    m_messageLabel->setAccessibleName(QStringLiteral("connection-settings-message"));
    m_messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_messageLabel->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(m_messageLabel);
    m_hubStatus = plainLabel({}, column);
    m_hubStatus->setObjectName(QStringLiteral("phone-hub-status"));
    layout->addWidget(m_hubStatus);
    return column;
}

QWidget* ConnectionsPage::buildForm() {
    m_form = new QWidget;
    auto* layout = new QVBoxLayout(m_form);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);

    // Topology of the active connection.
    auto* topology = new FormSection(QStringLiteral("当前连接拓扑"), m_form);
    m_topologySection = topology;
    if (m_options.makeTopology) {
        m_topologyContent = m_options.makeTopology(m_model);
    } else {
        QLabel* unavailable = caption(QStringLiteral("此版本不含连接拓扑图。"));
        m_topologyContent = unavailable;
    }
    topology->addRow(m_topologyContent);
    layout->addWidget(topology);

    // The editor.
    m_editorSection = new FormSection(QStringLiteral("添加连接"), m_form);
    m_name = new QLineEdit;
    m_editorSection->addLabeledRow(QStringLiteral("名称"), m_name);
    m_mode = new QComboBox;
    m_mode->addItem(QStringLiteral("内网直连"), true);
    m_mode->addItem(QStringLiteral("服务器地址"), false);
    m_editorSection->addLabeledRow(QStringLiteral("连接方式"), m_mode);
    connect(m_mode, &QComboBox::activated, this,
            [this](int index) { switchMode(m_mode->itemData(index).toBool()); });
    m_relay = new QLineEdit;
    QWidget* relayRow = m_editorSection->addLabeledRow(QStringLiteral("内网 IP"), m_relay);
    m_relayLabel = relayRow->findChild<QLabel*>();
    m_port = new QLineEdit;
    m_port->setText(QStringLiteral("7400"));
    m_portRow = m_editorSection->addLabeledRow(QStringLiteral("端口"), m_port);
    m_host = new QLineEdit;
    m_editorSection->addLabeledRow(QStringLiteral("Host ID"), m_host);
    m_editorSection->addRow(caption(QStringLiteral("Host ID 可留空，连接后自动发现电脑。")));
    m_secret = new QLineEdit;
    m_secret->setEchoMode(QLineEdit::Password);
    m_editorSection->addLabeledRow(QStringLiteral("连接密码"), m_secret);
    m_fingerprint = new QLineEdit;
    m_fingerprintRow = m_editorSection->addLabeledRow(QStringLiteral("TLS 指纹（可选）"), m_fingerprint);
    m_directCaptionRow = m_editorSection->addRow(
        caption(QStringLiteral("输入 IP、端口和密码即可直连。连接密码可在服务端复制。")));

    // The advanced group, collapsed at first: a toggle row and the row it opens.
    m_advancedToggle = new QToolButton;
    m_advancedToggle->setText(QStringLiteral("高级连接选项"));
    m_advancedToggle->setCheckable(true);
    m_advancedToggle->setArrowType(Qt::RightArrow);
    m_advancedToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_advancedToggle->setAutoRaise(true);
    auto* toggleHolder = new QWidget;
    auto* toggleLayout = new QHBoxLayout(toggleHolder);
    toggleLayout->setContentsMargins(0, 0, 0, 0);
    toggleLayout->addWidget(m_advancedToggle);
    toggleLayout->addStretch();
    m_advancedRow = m_editorSection->addRow(toggleHolder);
    auto* box = new QWidget;
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(16, 0, 0, 0);
    m_tls = new QCheckBox(QStringLiteral("兼容旧版 TLS 服务"));
    boxLayout->addWidget(m_tls);
    m_advancedBox = m_editorSection->addRow(box);
    // A labelled row of the form, so its field starts where the others do.
    auto* rememberedHolder = new QWidget;
    auto* rememberedLayout = new QHBoxLayout(rememberedHolder);
    rememberedLayout->setContentsMargins(0, 0, 0, 0);
    m_remembered = new QLineEdit;
    rememberedLayout->addWidget(m_remembered, 1);
    m_reidentify = new QPushButton(QStringLiteral("重新识别证书"));
    rememberedLayout->addWidget(m_reidentify);
    m_rememberedRow = m_editorSection->addLabeledRow(QStringLiteral("已记住的 TLS 指纹"), rememberedHolder);
    connect(m_advancedToggle, &QToolButton::toggled, this, [this](bool open) {
        m_advancedToggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        render();
    });
    connect(m_tls, &QCheckBox::toggled, this, [this](bool on) {
        m_useTLS = on;
        render();
    });
    connect(m_reidentify, &QPushButton::clicked, this, &ConnectionsPage::reidentifyCertificate);
    // One fingerprint behind the two fields that show it.
    connect(m_fingerprint, &QLineEdit::textChanged, this, &ConnectionsPage::setFingerprint);
    connect(m_remembered, &QLineEdit::textChanged, this, &ConnectionsPage::setFingerprint);

    auto* buttons = new QWidget;
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    m_test = new QPushButton(QStringLiteral("测试连接"));
    m_test->setObjectName(QStringLiteral("test-connection"));
    m_save = new QPushButton(QStringLiteral("保存"));
    m_save->setObjectName(QStringLiteral("save-connection"));
    m_saveConnect = new QPushButton(QStringLiteral("保存并连接"));
    m_saveConnect->setDefault(true);
    m_saveConnect->setAutoDefault(true);
    m_remove = new QPushButton(QStringLiteral("删除连接"));
    m_remove->setStyleSheet(QStringLiteral("color: #d70015;"));
    buttonRow->addWidget(m_test);
    buttonRow->addWidget(m_save);
    buttonRow->addWidget(m_saveConnect);
    buttonRow->addWidget(m_remove);
    buttonRow->addStretch();
    m_editorSection->addRow(buttons);
    connect(m_test, &QPushButton::clicked, this, [this] { testConnection(false); });
    connect(m_save, &QPushButton::clicked, this, &ConnectionsPage::saveOnly);
    connect(m_saveConnect, &QPushButton::clicked, this, [this] { testConnection(true); });
    connect(m_remove, &QPushButton::clicked, this, &ConnectionsPage::requestRemoval);
    // Return in any field of the editor runs "保存并连接" unless a test is running.
    for (QLineEdit* field : {m_name, m_relay, m_port, m_host, m_secret, m_fingerprint, m_remembered}) {
        connect(field, &QLineEdit::returnPressed, this, [this] {
            if (!m_checking && m_saveConnect->isEnabled())
                testConnection(true);
        });
    }

    m_progress = new QProgressBar;
    m_progress->setRange(0, 0);
    m_progress->setMaximumHeight(8);
    m_progress->setTextVisible(false);
    m_progressRow = m_editorSection->addRow(m_progress);
    m_result = plainLabel();
    m_result->setObjectName(QStringLiteral("connection-test-result"));
    m_result->setAccessibleName(QStringLiteral("connection-test-result"));
    m_result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_resultRow = m_editorSection->addRow(m_result);
    m_diagnostics = new QPushButton(QStringLiteral("查看诊断日志"));
    connect(m_diagnostics, &QPushButton::clicked, this, [this] {
        if (showDiagnostics)
            showDiagnostics();
    });
    auto* diagnostics = new QWidget;
    auto* diagnosticsLayout = new QHBoxLayout(diagnostics);
    diagnosticsLayout->setContentsMargins(0, 0, 0, 0);
    diagnosticsLayout->addWidget(m_diagnostics);
    diagnosticsLayout->addStretch();
    m_diagnosticsRow = m_editorSection->addRow(diagnostics);
    layout->addWidget(m_editorSection);

    // Pairing code.
    auto* pairing = new FormSection(QStringLiteral("从手机相同的配对码添加"), m_form);
    m_pairing = new QLineEdit;
    m_pairing->setPlaceholderText(QStringLiteral("粘贴 vl1_ 配对码或配对链接"));
    m_pairing->setAccessibleName(QStringLiteral("粘贴 vl1_ 配对码或配对链接"));
    pairing->addRow(m_pairing);
    auto* parse = new QPushButton(QStringLiteral("解析配对码"));
    connect(parse, &QPushButton::clicked, this, &ConnectionsPage::parsePairing);
    pairing->addRow(parse);
    layout->addWidget(pairing);

    auto* launch = new FormSection(QStringLiteral("启动"), m_form);
    launch->addRow(new LoginLaunchSettingsView(LoginLaunchSettings::shared()));
    layout->addWidget(launch);

    layout->addWidget(buildGeneral());

    m_settingsError = plainLabel();
    setColor(m_settingsError, QStringLiteral("#d70015"));
    layout->addWidget(m_settingsError);
    layout->addStretch();
    return m_form;
}

QWidget* ConnectionsPage::buildGeneral() {
    auto* general = new FormSection(QStringLiteral("通用"), m_form);
    general->addLabeledRow(QStringLiteral("会话窗口"), new SessionWindowModePicker(defaults()));

    auto* sessionUI = new QComboBox;
    sessionUI->setObjectName(QStringLiteral("session-default-ui"));
    sessionUI->addItem(QStringLiteral("自动选择"), QStringLiteral("auto"));
    sessionUI->addItem(QStringLiteral("对话优先"), QStringLiteral("chat"));
    sessionUI->addItem(QStringLiteral("终端优先"), QStringLiteral("terminal"));
    general->addLabeledRow(QStringLiteral("默认会话界面"), sessionUI);
    auto showSessionUI = [this, sessionUI] {
        const QString stored =
            defaults().stringValue(SessionUIPreference::defaultsKey, QStringLiteral("auto"));
        const int index = sessionUI->findData(stored);
        sessionUI->setCurrentIndex(index >= 0 ? index : 0);
    };
    showSessionUI();
    connect(sessionUI, &QComboBox::activated, this, [this, sessionUI](int index) {
        defaults().setValue(SessionUIPreference::defaultsKey, sessionUI->itemData(index).toString());
    });
    connect(&defaults(), &UserDefaults::changed, sessionUI, [showSessionUI](const QString& key) {
        if (key == SessionUIPreference::defaultsKey)
            showSessionUI();
    });
    general->addRow(caption(
        QStringLiteral("自动选择会为支持的 Agent "
                       "打开对话，其它会话打开终端。仅影响这台设备之后打开的会话；已打开的窗口可用「显示」菜"
                       "单中的「在对话中打开此会话」「在终端中打开此会话」就地切换，草稿和连接都会保留。")));

    auto* notifications = new QCheckBox(QStringLiteral("Agent 完成或需要处理时通知"));
    notifications->setObjectName(QStringLiteral("agent-notifications"));
    notifications->setChecked(defaults().boolValue(notificationsKey, true));
    connect(notifications, &QCheckBox::clicked, this,
            [this](bool on) { defaults().setValue(notificationsKey, on); });
    connect(&defaults(), &UserDefaults::changed, notifications, [this, notifications](const QString& key) {
        if (key == notificationsKey)
            notifications->setChecked(defaults().boolValue(notificationsKey, true));
    });
    general->addRow(notifications);
    general->addRow(new NotificationPermissionView(m_model.notifications()));
    general->addRow(
        caption(QStringLiteral("连接密码保存在这台电脑的密钥环中。关闭终端窗口只断开连接，会话继续运行。")));
    return general;
}

void ConnectionsPage::rebuildRows() {
    for (QPushButton* row : std::as_const(m_rows))
        delete row;
    m_rows.clear();
    const QList<ConnectionSettings>& profiles = m_model.profiles();
    for (const ConnectionSettings& profile : profiles) {
        auto* row = new QPushButton;
        row->setFlat(true);
        row->setCheckable(false);
        row->setProperty("profileID", profile.profileID);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(8, 8, 8, 8);
        QLabel* title = plainLabel(MacConnectionCatalog::tabTitle(profile, profiles));
        title->setAttribute(Qt::WA_TransparentForMouseEvents);
        title->setMaximumHeight(title->fontMetrics().lineSpacing() * 2 + 2);
        rowLayout->addWidget(title, 1);
        auto* check = new QLabel;
        check->setPixmap(
            Symbols::icon(QStringLiteral("checkmark"), palette().color(QPalette::Text)).pixmap(14, 14));
        check->setObjectName(QStringLiteral("checkmark"));
        check->setAttribute(Qt::WA_TransparentForMouseEvents);
        rowLayout->addWidget(check);
        row->setMinimumHeight(title->sizeHint().height() + 16);
        row->setAccessibleName(title->text());
        const QUuid id = profile.profileID;
        connect(row, &QPushButton::clicked, this, [this, id] {
            for (const ConnectionSettings& candidate : m_model.profiles()) {
                if (candidate.profileID == id) {
                    edit(candidate);
                    return;
                }
            }
        });
        m_rowsLayout->insertWidget(m_rowsLayout->count() - 1, row);
        m_rows << row;
    }
}

void ConnectionsPage::renderTopology() {
    m_topologySection->setVisible(m_model.activeProfile().has_value());
}

void ConnectionsPage::render() {
    for (QPushButton* row : std::as_const(m_rows)) {
        const bool editing = m_editingID && row->property("profileID").toUuid() == *m_editingID;
        row->findChild<QLabel*>(QStringLiteral("checkmark"))->setVisible(editing);
        row->setStyleSheet(editing
                               ? QStringLiteral("QPushButton { background: rgba(10, 132, 255, 0.12); "
                                                "border-radius: 6px; border: none; text-align: left; }")
                               : QStringLiteral("QPushButton { background: transparent; border-radius: 6px; "
                                                "border: none; text-align: left; }"));
    }

    m_messageLabel->setText(m_message.value_or(QString()));
    m_messageLabel->setVisible(m_message.has_value());
    const bool remote = m_model.activeProfileID().has_value();
    m_hubStatus->setVisible(remote);
    m_hubStatus->setText(m_model.phoneHubStatus());
    setColor(m_hubStatus, m_model.phoneHubOnline() ? QStringLiteral("#248a3d") : QStringLiteral("gray"));

    renderTopology();
    m_editorSection->headerLabel()->setText(editorHeader());
    m_form->setEnabled(!m_checking);

    m_mode->setCurrentIndex(m_direct ? 0 : 1);
    m_relayLabel->setText(m_direct ? QStringLiteral("内网 IP") : QStringLiteral("服务器地址"));
    m_portRow->setVisible(m_direct);
    m_fingerprintRow->setVisible(!m_direct);
    m_directCaptionRow->setVisible(m_direct);
    m_advancedRow->setVisible(m_direct);
    m_advancedBox->setVisible(m_direct && m_advancedToggle->isChecked());
    if (m_tls->isChecked() != m_useTLS) {
        const QSignalBlocker block(m_tls);
        m_tls->setChecked(m_useTLS);
    }
    m_rememberedRow->setVisible(m_direct && m_advancedToggle->isChecked() && m_useTLS);

    m_test->setEnabled(!m_checking);
    m_saveConnect->setEnabled(!m_checking);
    m_remove->setVisible(m_editingID.has_value());
    m_progressRow->setVisible(m_checking);
    m_resultRow->setVisible(m_connectionResult.has_value());
    m_result->setText(m_connectionResult.value_or(QString()));
    setColor(m_result, m_connectionFailed ? QStringLiteral("#d70015") : QStringLiteral("gray"));
    m_diagnosticsRow->setVisible(m_connectionFailed);

    const std::optional<QString>& error = m_model.settingsError();
    m_settingsError->setVisible(error.has_value());
    m_settingsError->setText(error.value_or(QString()));
}

QString ConnectionsPage::editorHeader() const {
    return (m_editingID ? QStringLiteral("编辑") : QStringLiteral("添加")) + QStringLiteral("连接");
}

void ConnectionsPage::setResult(std::optional<QString> text, bool failed) {
    m_connectionResult = std::move(text);
    m_connectionFailed = failed;
    render();
}

void ConnectionsPage::setMessage(std::optional<QString> text) {
    m_message = std::move(text);
    render();
}

void ConnectionsPage::setFingerprint(const QString& text) {
    if (m_syncingFingerprint)
        return;
    m_syncingFingerprint = true;
    if (m_fingerprint->text() != text)
        m_fingerprint->setText(text);
    if (m_remembered->text() != text)
        m_remembered->setText(text);
    m_syncingFingerprint = false;
}

void ConnectionsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_model.notificationSettingsChanged();
}

void ConnectionsPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimising the window is not leaving the page.
    if (!event->spontaneous())
        cancelProbe();
}

// ---------------------------------------------------------------------------------------------
// Operations

void ConnectionsPage::cancelProbe() {
    m_probeID = QUuid::createUuid();
    m_probeStop.request_stop();
    m_probeStop = std::stop_source();
    // Destroying the context abandons the test: its completion is never called.
    delete m_probeContext.data();
    m_probeContext = nullptr;
    if (m_checking) {
        m_checking = false;
        render();
    }
}

void ConnectionsPage::edit(const ConnectionSettings& profile) {
    cancelProbe();
    m_connectionResult.reset();
    m_editingID = profile.profileID;
    m_name->setText(profile.hostName);
    m_relay->setText(profile.relayURL);
    m_direct = profile.isDirectConnection();
    const QUrl url(profile.relayURL, QUrl::StrictMode);
    const bool tls = url.isValid() && url.scheme().toLower() == QStringLiteral("wss");
    m_useTLS = tls;
    if (m_direct) {
        // A URL without a port means the scheme's own port; keep it rather than pointing the profile
        // at another server on the next save.
        const SplitURL parts = split(profile.relayURL, tls ? 443 : 80);
        m_relay->setText(parts.host);
        m_port->setText(url.isValid() ? parts.port : QStringLiteral("7400"));
    }
    m_host->setText(profile.hostID);
    m_secret->setText(profile.secret);
    setFingerprint(profile.tlsFingerprint);
    m_message.reset();
    render();
}

void ConnectionsPage::reset() {
    cancelProbe();
    m_connectionResult.reset();
    m_editingID.reset();
    m_name->clear();
    m_relay->clear();
    m_direct = true;
    m_useTLS = false;
    m_port->setText(QStringLiteral("7400"));
    m_host->clear();
    m_secret->clear();
    setFingerprint(QString());
    m_pairing->clear();
    m_message.reset();
    render();
}

void ConnectionsPage::switchMode(bool direct) {
    cancelProbe();
    m_connectionResult.reset();
    if (direct) {
        const QString text = m_relay->text();
        if (LANConnection::isDirectEndpoint(text)) {
            const SplitURL parts = split(text, 7400);
            m_useTLS = parts.tls;
            m_relay->setText(parts.host);
            m_port->setText(parts.port);
        }
    } else if (m_direct) {
        try {
            m_relay->setText(LANConnection::endpoint(m_relay->text(), m_port->text(), m_useTLS));
        } catch (const std::exception&) {
            // The text stays; a later save or test reports it through the candidate's validation.
        }
    }
    m_direct = direct;
    render();
}

ConnectionSettings ConnectionsPage::makeCandidate() const {
    const QString url =
        m_direct ? LANConnection::endpoint(m_relay->text(), m_port->text(), m_useTLS) : m_relay->text();
    const QString fingerprint = (m_direct && !m_useTLS) ? QString() : m_fingerprint->text();
    ConnectionSettings profile(m_editingID.value_or(QUuid::createUuid()), url, m_host->text(),
                               m_secret->text(), fingerprint, m_name->text(),
                               m_direct ? ConnectionMode::direct : ConnectionMode::relay);
    profile = profile.normalized();
    if (const std::optional<QString> invalid = profile.validationError())
        throw editorError(*invalid);
    if (m_direct) {
        const qsizetype length = Graphemes::length(profile.secret);
        if (length < 1 || length > 256)
            throw editorError(passwordLengthText);
    }
    return profile;
}

void ConnectionsPage::testConnection(bool saveAfter) {
    cancelProbe();
    m_connectionFailed = false;
    m_connectionResult.reset();
    std::optional<ConnectionSettings> candidate;
    try {
        candidate = makeCandidate();
    } catch (const std::exception& failure) {
        setResult(describe(failure), true);
        return;
    }
    if (saveAfter) {
        try {
            candidate = m_model.saveProfile(*candidate, false);
        } catch (const std::exception& failure) {
            setResult(describe(failure), true);
            return;
        }
        m_editingID = candidate->profileID;
        m_message = QStringLiteral("连接配置已保存，正在尝试连接。");
    }

    m_checking = true;
    const QUuid token = m_probeID;
    m_probeContext = new QObject(this);
    QPointer<ConnectionsPage> self(this);
    MacConnectionTest::run(
        *candidate, m_direct, m_probeContext,
        [self, token](const QString& text) {
            if (self && self->m_probeID == token) {
                self->m_connectionResult = text;
                self->render();
            }
        },
        [self, token, saveAfter](const ConnectionTestResult& result) {
            if (self)
                self->finishTest(token, saveAfter, result);
        },
        m_probeStop.get_token(), m_options.test);
    render();
}

void ConnectionsPage::finishTest(const QUuid& token, bool saveAfter, const ConnectionTestResult& result) {
    if (m_probeID != token)
        return;
    if (const auto* tested = std::get_if<ConnectionSettings>(&result)) {
        setFingerprint(tested->tlsFingerprint);
        m_host->setText(tested->hostID);
        m_connectionResult =
            QStringLiteral("连接成功：密码验证通过，") + tested->displayName() + QStringLiteral(" 已响应。");
        if (saveAfter)
            persist(*tested);
    } else if (const auto* failure = std::get_if<ConnectionTestFailure>(&result)) {
        m_connectionFailed = true;
        m_connectionResult =
            (saveAfter ? QStringLiteral("配置已保存；") : QString()) + failure->description();
    } else if (const auto* error = std::get_if<PlatformError>(&result); error && !error->isCancellation()) {
        m_connectionFailed = true;
        m_connectionResult = (saveAfter ? QStringLiteral("配置已保存；") : QString()) + error->description();
    }
    m_checking = false;
    if (m_probeContext)
        m_probeContext->deleteLater();
    m_probeContext.clear();
    m_probeStop = std::stop_source();
    render();
}

void ConnectionsPage::persist(const ConnectionSettings& tested) {
    try {
        const ConnectionSettings stored = m_model.saveProfile(tested, true);
        m_editingID = stored.profileID;
        setFingerprint(tested.tlsFingerprint);
        m_message = QStringLiteral("连接已保存");
    } catch (const std::exception& failure) {
        m_connectionFailed = true;
        m_connectionResult = describe(failure);
    }
}

void ConnectionsPage::saveOnly() {
    cancelProbe();
    try {
        const ConnectionSettings stored = m_model.saveProfile(makeCandidate(), false);
        m_editingID = stored.profileID;
        m_connectionFailed = false;
        m_connectionResult = QStringLiteral("连接配置已保存。");
        m_message.reset();
    } catch (const std::exception& failure) {
        m_connectionFailed = true;
        m_connectionResult = describe(failure);
    }
    render();
}

void ConnectionsPage::importCLI(const std::optional<QString>& path) {
    try {
        const ConnectionSettings profile = m_model.importCLIConnection(path);
        edit(profile);
        setMessage(QStringLiteral("已导入并选中连接。可在右侧检查和修改。"));
    } catch (const std::exception& failure) {
        setMessage(describe(failure));
    }
}

void ConnectionsPage::chooseCLIFile() {
    std::optional<QString> chosen;
    if (m_options.chooseFile) {
        chosen = m_options.chooseFile(this);
    } else {
        QFileDialog dialog(window(), QStringLiteral("选择 VL 命令行配置"),
                           QDir(QDir::homePath()).filePath(QStringLiteral(".vantraloom")));
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setNameFilter(QStringLiteral("JSON (*.json)"));
        dialog.setLabelText(QFileDialog::Accept, QStringLiteral("导入"));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = dialog.selectedFiles().first();
    }
    if (chosen && !chosen->isEmpty())
        importCLI(*chosen);
}

void ConnectionsPage::reidentifyCertificate() {
    setFingerprint(QString());
    setResult(QStringLiteral("下次测试或连接时重新识别证书。"), false);
}

void ConnectionsPage::parsePairing() {
    try {
        const ConnectionSettings profile = PairingCode::parse(m_pairing->text());
        edit(profile);
        m_editingID.reset();
        m_pairing->clear();
        setMessage(QStringLiteral("已解析，请保存并连接"));
    } catch (const std::exception& failure) {
        setMessage(describe(failure));
    }
}

void ConnectionsPage::requestRemoval() {
    if (!m_editingID)
        return;
    m_removeID = m_editingID;
    if (m_options.presentRemoval) {
        m_options.presentRemoval(this);
        return;
    }
    QMessageBox box(QMessageBox::Warning, QStringLiteral("删除此连接？远端会话会继续运行。"),
                    QStringLiteral("删除此连接？远端会话会继续运行。"), QMessageBox::NoButton, window());
    QPushButton* remove = box.addButton(QStringLiteral("删除连接"), QMessageBox::DestructiveRole);
    box.addButton(QMessageBox::Cancel);
    box.exec();
    if (box.clickedButton() == remove)
        confirmRemoval();
    else
        dismissRemoval();
}

void ConnectionsPage::confirmRemoval() {
    if (m_removeID) {
        try {
            m_model.removeProfile(*m_removeID);
            m_removeID.reset();
            reset();
        } catch (const std::exception& failure) {
            m_removeID.reset();
            setMessage(describe(failure));
        }
    }
    m_removeID.reset();
}

void ConnectionsPage::dismissRemoval() {
    m_removeID.reset();
}

} // namespace vl
