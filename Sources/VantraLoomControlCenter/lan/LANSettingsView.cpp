#include "lan/LANSettingsView.h"

#include "lan/RelayTopologyView.h"

#include "Shared/profile/LANConnection.h"
#include "app/ControlCenterModel.h"
#include "cli/CLIPairingSheet.h"
#include "infrastructure/LoginLaunchSettings.h"
#include "infrastructure/LoginLaunchSettingsView.h"
#include "platform/DisclosureGroup.h"
#include "platform/Graphemes.h"
#include "platform/UserDefaults.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

namespace vl {

namespace {

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* plain(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

void copySecret(const QString& text) {
    auto* data = new QMimeData;
    data->setText(text);
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setMimeData(data);
}

} // namespace

int LANSettingsView::portValue(const QString& text) {
    static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]+$"));
    if (!number.match(text).hasMatch())
        return 0;
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok ? value : 0;
}

LANSettingsView::LANSettingsView(MacLANServices& services, ControlCenterModel* model, QWidget* parent,
                                 UserDefaults* defaults)
    : QWidget(parent), m_services(services), m_model(model),
      m_defaults(defaults ? *defaults : UserDefaults::standard()), m_relayPhase(services.relay().phase()),
      m_sharingPhase(services.sharing().phase()) {
    setObjectName(QStringLiteral("lan-settings"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* layout = new QVBoxLayout(content);

    auto* intro = plain(content);
    intro->setText(
        QStringLiteral("共享本机和提供中转可以同时开启。连接并操作其他电脑，仍在主窗口添加连接。"));
    intro->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(intro);

    // Sharing this computer.
    auto* sharingBox = new QGroupBox(QStringLiteral("共享本机会话"), content);
    auto* sharing = new QVBoxLayout(sharingBox);
    m_sharingSwitch = new QCheckBox(QStringLiteral("允许其他设备访问这台电脑"), sharingBox);
    m_sharingSwitch->setObjectName(QStringLiteral("lan-sharing-enabled"));
    sharing->addWidget(m_sharingSwitch);
    auto* routeForm = new QFormLayout;
    m_route = new QComboBox(sharingBox);
    m_route->setObjectName(QStringLiteral("lan-sharing-route"));
    m_route->addItem(QStringLiteral("本机中转"), QVariant::fromValue(int(LANSharingRoute::local)));
    m_route->addItem(QStringLiteral("另一台中转机"), QVariant::fromValue(int(LANSharingRoute::remote)));
    routeForm->addRow(QStringLiteral("通过哪里访问"), m_route);
    sharing->addLayout(routeForm);
    // The remote relay's settings fold away while sharing runs (see the phase changes below).
    m_sharingConfiguration = new DisclosureGroup(QStringLiteral("中转连接设置"), sharingBox);
    m_sharingConfiguration->setObjectName(QStringLiteral("lan-sharing-configuration"));
    QWidget* remoteBox = m_sharingConfiguration->content();
    QVBoxLayout* remote = m_sharingConfiguration->contentLayout();
    auto* remoteForm = new QFormLayout;
    m_remoteAddress = new QLineEdit(remoteBox);
    m_remoteAddress->setObjectName(QStringLiteral("lan-remote-address"));
    m_remotePort = new QLineEdit(QStringLiteral("7400"), remoteBox);
    m_remotePassword = new QLineEdit(remoteBox);
    m_remotePassword->setEchoMode(QLineEdit::Password);
    remoteForm->addRow(QStringLiteral("中转机 IP / 主机名"), m_remoteAddress);
    remoteForm->addRow(QStringLiteral("中转端口"), m_remotePort);
    remoteForm->addRow(QStringLiteral("中转连接密码"), m_remotePassword);
    remote->addLayout(remoteForm);
    remote->addWidget(
        caption(QStringLiteral("本机主动接入，不需要固定 IP。停止共享后可修改连接设置。"), remoteBox));
    sharing->addWidget(m_sharingConfiguration);
    m_localRouteCaption =
        caption(QStringLiteral("使用下方的本机中转入口；停止共享后，中转仍可供其他电脑使用。"), sharingBox);
    sharing->addWidget(m_localRouteCaption);
    m_sharingStatus = plain(sharingBox);
    m_sharingStatus->setObjectName(QStringLiteral("lan-sharing-status"));
    sharing->addWidget(m_sharingStatus);
    m_sharingValidation = caption(QString(), sharingBox);
    sharing->addWidget(m_sharingValidation);
    m_sharingDetails = details(m_services.sharing(), QStringLiteral("访问这台电脑"));
    sharing->addWidget(m_sharingDetails.box);
    layout->addWidget(sharingBox);

    // A relay for other computers.
    auto* relayBox = new QGroupBox(QStringLiteral("为其他设备提供中转"), content);
    auto* relay = new QVBoxLayout(relayBox);
    m_relaySwitch = new QCheckBox(QStringLiteral("开启本机中转服务"), relayBox);
    m_relaySwitch->setObjectName(QStringLiteral("lan-relay-enabled"));
    relay->addWidget(m_relaySwitch);
    // The listen settings fold away while the relay runs (see the phase changes below).
    m_relayConfiguration = new DisclosureGroup(QStringLiteral("中转监听设置"), relayBox);
    m_relayConfiguration->setObjectName(QStringLiteral("lan-relay-configuration"));
    QWidget* listenBox = m_relayConfiguration->content();
    QVBoxLayout* listen = m_relayConfiguration->contentLayout();
    auto* relayForm = new QFormLayout;
    m_localAddress = new QComboBox(listenBox);
    m_localAddress->setObjectName(QStringLiteral("lan-local-address"));
    m_localPort = new QLineEdit(QStringLiteral("7400"), listenBox);
    m_localPassword = new QLineEdit(listenBox);
    m_localPassword->setEchoMode(QLineEdit::Password);
    relayForm->addRow(QStringLiteral("监听 IP"), m_localAddress);
    relayForm->addRow(QStringLiteral("监听端口"), m_localPort);
    relayForm->addRow(QStringLiteral("中转密码（留空自动生成）"), m_localPassword);
    listen->addLayout(relayForm);
    m_refresh = new QPushButton(QStringLiteral("刷新 IP"), listenBox);
    listen->addWidget(m_refresh, 0, Qt::AlignLeft);
    listen->addWidget(caption(
        QStringLiteral("其他电脑使用这里的地址、端口和密码接入。停止中转后可修改监听设置。"), listenBox));
    relay->addWidget(m_relayConfiguration);
    m_inUseCaption = caption(
        QStringLiteral("本机共享正在使用此入口。停止中转前，请先停止共享或改用另一台中转机。"), relayBox);
    relay->addWidget(m_inUseCaption);
    m_relayStatus = plain(relayBox);
    m_relayStatus->setObjectName(QStringLiteral("lan-relay-status"));
    relay->addWidget(m_relayStatus);
    m_relayValidation = caption(QString(), relayBox);
    relay->addWidget(m_relayValidation);
    m_relayDetails = details(m_services.relay(), QStringLiteral("添加电脑或客户端"));
    relay->addWidget(m_relayDetails.box);
    layout->addWidget(relayBox);

    m_servicesMessage = plain(content);
    m_servicesMessage->setStyleSheet(QStringLiteral("color: #d97706;"));
    layout->addWidget(m_servicesMessage);
    m_errorLine = plain(content);
    m_errorLine->setObjectName(QStringLiteral("lan-error"));
    m_errorLine->setStyleSheet(QStringLiteral("color: #dc2626;"));
    layout->addWidget(m_errorLine);

    auto* topologyBox = new QGroupBox(QStringLiteral("实时连接拓扑"), content);
    m_topologySection = topologyBox;
    m_topologyLayout = new QVBoxLayout(topologyBox);
    layout->addWidget(topologyBox);

    auto* startBox = new QGroupBox(QStringLiteral("自动启动"), content);
    auto* start = new QVBoxLayout(startBox);
    start->addWidget(new LoginLaunchSettingsView(LoginLaunchSettings::shared(), startBox));
    m_startWithApp = new QCheckBox(QStringLiteral("打开 App 时恢复已开启的服务"), startBox);
    m_startWithApp->setObjectName(QStringLiteral("lan-start-with-app"));
    m_startWithApp->setChecked(m_defaults.boolValue(startWithAppKey, false));
    start->addWidget(m_startWithApp);
    start->addWidget(
        caption(QStringLiteral("关闭窗口后继续运行；退出 App 会停止由它开启的共享和中转服务。已有 vl "
                               "serve 继续独立运行。"),
                startBox));
    layout->addWidget(startBox);
    layout->addStretch(1);

    connect(m_startWithApp, &QCheckBox::toggled, this,
            [this](bool on) { m_defaults.setValue(startWithAppKey, on); });
    connect(m_sharingSwitch, &QCheckBox::clicked, this, [this](bool on) {
        if (on)
            m_services.startSharing(LANSharingRoute(m_route->currentData().toInt()), sharingInput());
        else
            m_services.stopSharing();
        refresh();
    });
    connect(m_relaySwitch, &QCheckBox::clicked, this, [this](bool on) {
        if (on)
            m_services.startRelay(relayInput());
        else
            m_services.stopRelay();
        refresh();
    });
    connect(m_refresh, &QPushButton::clicked, this, &LANSettingsView::refreshAddresses);
    for (QLineEdit* field : {m_remoteAddress, m_remotePort, m_remotePassword, m_localPort, m_localPassword})
        connect(field, &QLineEdit::textChanged, this, &LANSettingsView::refresh);
    connect(m_route, &QComboBox::currentIndexChanged, this, &LANSettingsView::refresh);
    connect(m_localAddress, &QComboBox::currentIndexChanged, this, &LANSettingsView::refresh);
    connect(&m_services, &MacLANServices::changed, this, [this] {
        using Phase = MacLANService::Phase;
        // A service that becomes ready folds its settings away (the group's title shows its
        // address); one that stops opens them again for editing.
        const auto relayPhase = m_services.relay().phase();
        if (relayPhase != m_relayPhase && relayPhase == Phase::ready) {
            if (m_services.relay().profile())
                m_localPassword->setText(m_services.relay().profile()->secret);
            m_relayConfiguration->setExpanded(false);
        } else if (relayPhase != m_relayPhase && relayPhase == Phase::stopped) {
            m_relayConfiguration->setExpanded(true);
        }
        m_relayPhase = relayPhase;
        const auto sharingPhase = m_services.sharing().phase();
        if (sharingPhase != m_sharingPhase && sharingPhase == Phase::ready)
            m_sharingConfiguration->setExpanded(false);
        else if (sharingPhase != m_sharingPhase && sharingPhase == Phase::stopped)
            m_sharingConfiguration->setExpanded(true);
        m_sharingPhase = sharingPhase;
        refresh();
    });
    refresh();
}

bool LANSettingsView::showRelayConfiguration() const {
    return m_relayConfiguration->isExpanded();
}

bool LANSettingsView::showSharingConfiguration() const {
    return m_sharingConfiguration->isExpanded();
}

void LANSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    load();
}

void LANSettingsView::load() {
    if (m_loaded)
        return;
    m_loaded = true;
    m_relayConfiguration->setExpanded(m_services.relay().phase() == MacLANService::Phase::stopped);
    m_sharingConfiguration->setExpanded(m_services.sharing().phase() == MacLANService::Phase::stopped);
    const LANServicesConfiguration& configuration = m_services.configuration();
    QString address;
    if (configuration.relay) {
        address = configuration.relay->address;
        m_localPort->setText(QString::number(configuration.relay->port));
        m_localPassword->setText(configuration.relay->password);
    }
    if (configuration.sharing) {
        m_route->setCurrentIndex(configuration.sharing->route == LANSharingRoute::local ? 0 : 1);
        if (configuration.sharing->route == LANSharingRoute::remote) {
            m_remoteAddress->setText(configuration.sharing->endpoint.address);
            m_remotePort->setText(QString::number(configuration.sharing->endpoint.port));
            m_remotePassword->setText(configuration.sharing->endpoint.password);
        }
    }
    m_localAddress->clear();
    m_localAddress->addItem(QStringLiteral("请选择"), QString());
    if (!address.isEmpty())
        m_localAddress->addItem(address, address);
    m_localAddress->setCurrentIndex(m_localAddress->count() - 1);
    refreshAddresses();
}

void LANSettingsView::refreshAddresses() {
    m_addresses = LANAddress::available();
    QString chosen = m_localAddress->currentData().toString();
    if (chosen.isEmpty() && !m_addresses.isEmpty())
        chosen = m_addresses.first().address;
    const QSignalBlocker blocker(m_localAddress);
    m_localAddress->clear();
    m_localAddress->addItem(QStringLiteral("请选择"), QString());
    const bool listed = std::any_of(m_addresses.cbegin(), m_addresses.cend(),
                                    [&](const LANAddress& entry) { return entry.address == chosen; });
    if (!chosen.isEmpty() && !listed)
        m_localAddress->addItem(chosen, chosen);
    for (const LANAddress& entry : m_addresses)
        m_localAddress->addItem(entry.address + QStringLiteral(" · ") + entry.interface, entry.address);
    m_localAddress->setCurrentIndex(std::max(0, m_localAddress->findData(chosen)));
    refresh();
}

LANEndpointConfiguration LANSettingsView::relayInput() const {
    return {m_localAddress->currentData().toString().trimmed(), portValue(m_localPort->text()),
            m_localPassword->text(), false};
}

LANEndpointConfiguration LANSettingsView::sharingInput() const {
    return {m_remoteAddress->text().trimmed(), portValue(m_remotePort->text()), m_remotePassword->text(),
            false};
}

std::optional<QString> LANSettingsView::relayValidation() const {
    if (m_services.relay().phase() != MacLANService::Phase::stopped)
        return std::nullopt;
    const LANEndpointConfiguration input = relayInput();
    if (!LANConnection::isUnicastIPv4(input.address))
        return QStringLiteral("请选择其他设备可以访问的本机 IP。");
    if (input.port < 1024 || input.port > 65535)
        return QStringLiteral("端口须为 1024–65535。");
    if (Graphemes::exceeds(input.password, 256))
        return QStringLiteral("密码最多 256 个字符。");
    return std::nullopt;
}

std::optional<QString> LANSettingsView::sharingValidation() const {
    if (m_services.sharing().phase() != MacLANService::Phase::stopped)
        return std::nullopt;
    if (LANSharingRoute(m_route->currentData().toInt()) == LANSharingRoute::local) {
        if (m_services.relay().phase() != MacLANService::Phase::ready)
            return QStringLiteral("先开启下方的本机中转服务，或选择另一台中转机。");
        return std::nullopt;
    }
    const LANEndpointConfiguration input = sharingInput();
    if (!MacLANService::isJoinAddress(input.address))
        return QStringLiteral("填写中转机 IP 或主机名，不含 ws:// 和端口。");
    if (input.port < 1024 || input.port > 65535)
        return QStringLiteral("端口须为 1024–65535。");
    if (input.password.isEmpty() || Graphemes::exceeds(input.password, 256))
        return QStringLiteral("请输入中转机的连接密码。");
    return std::nullopt;
}

LANSettingsView::Details LANSettingsView::details(MacLANService& service, const QString& title) {
    auto* group = new DisclosureGroup(title, this);
    group->setExpanded(false);
    QWidget* box = group->content();
    QVBoxLayout* layout = group->contentLayout();
    auto* addressRow = new QHBoxLayout;
    addressRow->addWidget(new QLabel(QStringLiteral("地址"), box));
    auto* address = plain(box);
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    addressRow->addWidget(address, 1);
    layout->addLayout(addressRow);
    auto* buttons = new QHBoxLayout;
    auto* copyPassword = new QPushButton(QStringLiteral("复制连接密码"), box);
    auto* showQR = new QPushButton(QStringLiteral("显示配对二维码"), box);
    auto* copyPairing = new QPushButton(QStringLiteral("复制配对码"), box);
    auto* connectHere = new QPushButton(QStringLiteral("在此 App 连接"), box);
    for (QPushButton* button : {copyPassword, showQR, copyPairing, connectHere})
        buttons->addWidget(button);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    MacLANService* worker = &service;
    connect(copyPassword, &QPushButton::clicked, this, [worker] {
        if (worker->profile())
            copySecret(worker->profile()->secret);
    });
    connect(copyPairing, &QPushButton::clicked, this, [worker] {
        if (worker->pairing())
            copySecret(*worker->pairing());
    });
    connect(showQR, &QPushButton::clicked, this, [this, worker] {
        auto* sheet = new CLIPairingSheet(
            worker->pairing().value_or(QString()), QStringLiteral("内网连接"),
            QStringLiteral("在手机或另一台电脑扫码添加连接。设备需要能访问中转地址。"), this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->open();
    });
    connect(connectHere, &QPushButton::clicked, this, [this, worker] {
        if (worker->profile())
            connectHost(worker->profile()->hostID, *worker);
    });
    return {group, address};
}

void LANSettingsView::fillDetails(const Details& details, const MacLANService& service) {
    // Shown while the service has a profile; each time one appears the group starts collapsed.
    if (!service.profile())
        details.box->setExpanded(false);
    details.box->setVisible(service.profile().has_value());
    details.address->setText(service.profile() ? service.profile()->relayURL : QString());
}

void LANSettingsView::connectHost(const QString& hostID, MacLANService& worker) {
    if (!worker.profile())
        return;
    try {
        if (!m_model)
            throw std::runtime_error("主窗口尚未就绪");
        m_model->connectTopologyHost(hostID, *worker.profile(), worker.topology());
        m_error.reset();
    } catch (const std::exception& error) {
        m_error = QStringLiteral("保存连接失败：") + QString::fromUtf8(error.what());
    }
    refresh();
}

void LANSettingsView::refresh() {
    using Phase = MacLANService::Phase;
    const MacLANService& relay = m_services.relay();
    const MacLANService& sharing = m_services.sharing();
    const bool usesLocal = m_services.sharingUsesLocalRelay();
    const auto statusText = [](const MacLANService& service) {
        const bool working = service.busy() || service.phase() == Phase::reconnecting;
        return (working ? QStringLiteral("⏳ ") : QString()) + service.message();
    };

    const auto sharingCheck = sharingValidation();
    const bool sharingStopped = sharing.phase() == Phase::stopped;
    const bool remote = LANSharingRoute(m_route->currentData().toInt()) == LANSharingRoute::remote;
    {
        const QSignalBlocker blocker(m_sharingSwitch);
        m_sharingSwitch->setChecked(!sharingStopped);
    }
    m_sharingSwitch->setEnabled(sharing.phase() != Phase::stopping && !(sharingStopped && sharingCheck));
    m_route->setEnabled(sharingStopped);
    m_sharingConfiguration->setVisible(remote);
    m_sharingConfiguration->setTitle(sharing.profile() ? sharing.profile()->relayURL
                                                       : QStringLiteral("中转连接设置"));
    for (QLineEdit* field : {m_remoteAddress, m_remotePort, m_remotePassword})
        field->setEnabled(sharingStopped);
    m_localRouteCaption->setVisible(!remote && sharingStopped);
    m_sharingStatus->setText(statusText(sharing));
    m_sharingStatus->setForegroundRole(sharing.phase() == Phase::ready ? QPalette::WindowText
                                                                       : QPalette::PlaceholderText);
    m_sharingValidation->setText(sharingCheck.value_or(QString()));
    m_sharingValidation->setVisible(sharingCheck.has_value());
    fillDetails(m_sharingDetails, sharing);

    const auto relayCheck = relayValidation();
    const bool relayStopped = relay.phase() == Phase::stopped;
    {
        const QSignalBlocker blocker(m_relaySwitch);
        m_relaySwitch->setChecked(!relayStopped);
    }
    m_relaySwitch->setEnabled(relay.phase() != Phase::stopping && !usesLocal &&
                              !(relayStopped && relayCheck));
    m_relayConfiguration->setTitle(relay.profile() ? relay.profile()->relayURL
                                                   : QStringLiteral("中转监听设置"));
    for (QWidget* field : std::initializer_list<QWidget*>{m_localAddress, m_localPort, m_localPassword})
        field->setEnabled(relayStopped);
    m_refresh->setVisible(relayStopped);
    m_inUseCaption->setVisible(usesLocal);
    m_relayStatus->setText(statusText(relay));
    m_relayStatus->setForegroundRole(relay.phase() == Phase::ready ? QPalette::WindowText
                                                                   : QPalette::PlaceholderText);
    m_relayValidation->setText(relayCheck.value_or(QString()));
    m_relayValidation->setVisible(relayCheck.has_value());
    fillDetails(m_relayDetails, relay);

    m_servicesMessage->setText(m_services.message().value_or(QString()));
    m_servicesMessage->setVisible(m_services.message().has_value());
    m_errorLine->setText(m_error.value_or(QString()));
    m_errorLine->setVisible(m_error.has_value());
    m_topologySection->setVisible(!relayStopped || !sharingStopped);
    rebuildTopology();
}

void LANSettingsView::rebuildTopology() {
    const MacLANService& relay = m_services.relay();
    const MacLANService& sharing = m_services.sharing();
    const bool usesLocal = m_services.sharingUsesLocalRelay();
    struct Group {
        QString title;
        const RelayTopology* topology;
        MacLANService* worker;
        std::optional<QString> localHostID;
    };
    QList<Group> groups;
    if (relay.topology())
        groups.append({QStringLiteral("本机提供的中转"), &*relay.topology(), &m_services.relay(),
                       usesLocal ? sharing.localHostID() : std::nullopt});
    if (sharing.topology() && !(usesLocal && relay.topology()))
        groups.append({QStringLiteral("本机共享的连接"), &*sharing.topology(), &m_services.sharing(),
                       sharing.localHostID()});
    // Rebuilt only when what it shows changed, so a click is never lost to a redraw.
    QString key;
    for (const Group& group : groups) {
        key += group.title + QString::number(group.topology->generatedAt) +
               group.localHostID.value_or(QString());
        for (const auto& node : group.topology->nodes)
            key += node.id + node.name + node.hostId.value_or(QString());
    }
    if (key == m_topologyKey && m_topologyLayout->count() > 0)
        return;
    m_topologyKey = key;
    // A new map of the same relay keeps the group the user opened and the rows they expanded.
    QMap<QString, std::pair<bool, bool>> expanded;
    for (DisclosureGroup* group : m_topologySection->findChildren<DisclosureGroup*>())
        if (auto* view = group->findChild<RelayTopologyView*>())
            expanded[group->title()] = {group->isExpanded(), view->expanded()};
    while (QLayoutItem* item = m_topologyLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (groups.isEmpty()) {
        m_topologyLayout->addWidget(
            caption(QStringLiteral("尚未收到实时拓扑；连接恢复后自动刷新。旧版中转可能不提供拓扑。"),
                    m_topologySection));
        return;
    }
    for (const Group& group : groups) {
        // Collapsed at first: the diagram can be tall.
        auto* box = new DisclosureGroup(group.title, m_topologySection);
        box->setObjectName(QStringLiteral("lan-topology-group"));
        box->setExpanded(expanded.value(group.title).first);
        QVBoxLayout* layout = box->contentLayout();
        layout->setContentsMargins(layout->contentsMargins().left(), 8, 0, 8);
        MacLANService* worker = group.worker;
        auto* view = new RelayTopologyView(
            *group.topology, group.localHostID,
            [this, worker](const QString& hostID) {
                // The click may rebuild this section; finish it once the button's signal returns.
                QMetaObject::invokeMethod(
                    this, [this, worker, hostID] { connectHost(hostID, *worker); }, Qt::QueuedConnection);
            },
            box->content());
        view->setExpanded(expanded.value(group.title).second);
        layout->addWidget(view);
        m_topologyLayout->addWidget(box);
    }
}

} // namespace vl
