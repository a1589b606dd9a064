#include "settings/ConnectionSettingsView.h"

#include "app/ControlCenterCLISource.h"
#include "app/ControlCenterModel.h"
#include "cli/BrowserSettingsView.h"
#include "cli/CLISettingsView.h"
#include "cli/MacCLIInstaller.h"
#include "infrastructure/AppDiagnostics.h"
#include "infrastructure/AppUpdateSettingsView.h"
#include "infrastructure/DiagnosticsSettingsView.h"
#include "infrastructure/MacAppUpdater.h"
#include "infrastructure/SettingsPageHost.h"
#include "lan/LANSettingsView.h"
#include "lan/MacLANServices.h"
#include "lan/RelayTopologyView.h"
#include "peer/MacPeerSettingsView.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace vl {

namespace {

// A page taller than the window scrolls instead of squeezing its rows (cut text, buttons lower
// than their titles).
QWidget* scrolling(QWidget* page) {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("settings-page-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(page);
    return scroll;
}

} // namespace

QList<ConnectionSettingsView::Category> ConnectionSettingsView::categories() {
    return {{0, QStringLiteral("连接与通知")},    {5, QStringLiteral("内网服务")},
            {1, QStringLiteral("命令行与 Host")}, {2, QStringLiteral("软件更新")},
            {3, QStringLiteral("Peer")},          {4, QStringLiteral("Chrome")},
            {6, QStringLiteral("诊断")}};
}

ConnectionSettingsView::ConnectionSettingsView(ControlCenterModel& model, ConnectionsPage::Options options,
                                               QMap<int, PageFactory> pages, QWidget* parent)
    : QWidget(parent), m_model(model), m_options(std::move(options)), m_pages(std::move(pages)),
      m_group(new QButtonGroup(this)) {
    if (!m_options.makeTopology)
        m_options.makeTopology = [](ControlCenterModel& model) { return new ConnectionTopologyView(model); };
    setFixedSize(710, 610);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* pickerRow = new QWidget(this);
    pickerRow->setAccessibleName(QStringLiteral("设置分类"));
    auto* picker = new QHBoxLayout(pickerRow);
    picker->setContentsMargins(16, 16, 16, 16);
    picker->setSpacing(0);
    auto* segmentsBox = new QWidget(pickerRow);
    segmentsBox->setFixedWidth(650);
    auto* segments = new QHBoxLayout(segmentsBox);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    m_group->setExclusive(true);
    for (const Category& category : categories()) {
        auto* button = new QPushButton(category.title, segmentsBox);
        button->setCheckable(true);
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        m_group->addButton(button, category.tag);
        segments->addWidget(button, 1);
    }
    picker->addWidget(segmentsBox, 0, Qt::AlignHCenter);
    layout->addWidget(pickerRow);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    m_host = new SettingsPageHost([this](int tag) { return settingsPage(tag); }, m_category, this);
    layout->addWidget(m_host, 1);
    m_group->button(m_category)->setChecked(true);
    connect(m_group, &QButtonGroup::idClicked, this, &ConnectionSettingsView::setCategory);
}

QWidget* ConnectionSettingsView::makeWindow(ControlCenterModel& model, ConnectionsPage::Options options) {
    auto* window = new ConnectionSettingsView(model, std::move(options));
    window->setWindowTitle(QStringLiteral("设置"));
    window->setObjectName(QStringLiteral("connection-settings"));
    return window;
}

void ConnectionSettingsView::setCategory(int tag) {
    m_category = tag;
    if (QAbstractButton* button = m_group->button(tag); button && !button->isChecked())
        button->setChecked(true);
    m_host->setSelection(tag);
}

QAbstractButton* ConnectionSettingsView::segment(int tag) const {
    return m_group->button(tag);
}

QList<QAbstractButton*> ConnectionSettingsView::segments() const {
    QList<QAbstractButton*> ordered;
    for (const Category& category : categories())
        ordered << m_group->button(category.tag);
    return ordered;
}

QWidget* ConnectionSettingsView::page(int tag) const {
    return m_host->container()->page(tag);
}

ConnectionsPage* ConnectionSettingsView::connectionsPage() const {
    QWidget* wrapper = page(0);
    return wrapper ? wrapper->findChild<ConnectionsPage*>() : nullptr;
}

QWidget* ConnectionSettingsView::loadingNotice() const {
    QWidget* wrapper = page(0);
    return wrapper ? wrapper->findChild<QWidget*>(QStringLiteral("connections-loading")) : nullptr;
}

QWidget* ConnectionSettingsView::makeConnectionsWrapper() {
    auto* wrapper = new QWidget;
    auto* layout = new QVBoxLayout(wrapper);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* notice = new QWidget(wrapper);
    notice->setObjectName(QStringLiteral("connections-loading"));
    auto* noticeLayout = new QHBoxLayout(notice);
    auto* spinner = new QProgressBar(notice);
    spinner->setRange(0, 0);
    spinner->setFixedWidth(60);
    spinner->setTextVisible(false);
    noticeLayout->addWidget(spinner);
    auto* text = new QLabel(ConnectionsPage::loadingText, notice);
    text->setWordWrap(true);
    noticeLayout->addWidget(text, 1);
    layout->addWidget(notice);
    auto* page = new ConnectionsPage(m_model, m_options, wrapper);
    page->showDiagnostics = [this] { setCategory(6); };
    layout->addWidget(page, 1);
    auto update = [this, notice, page] {
        const bool loading = m_model.loadingConnections();
        notice->setVisible(loading);
        page->setEnabled(!loading);
    };
    update();
    connect(&m_model, &ControlCenterModel::loadingConnectionsChanged, page, update);
    return wrapper;
}

SettingsPageContent ConnectionSettingsView::settingsPage(int tag) {
    if (tag >= 1 && tag <= 6 && m_pages.contains(tag)) {
        // The LAN page scrolls on its own, like the connections page.
        if (tag == 5)
            return {QStringLiteral("page-%1").arg(tag), m_pages.value(tag)};
        return {QStringLiteral("page-%1").arg(tag),
                [factory = m_pages.value(tag)] { return scrolling(factory()); }};
    }
    switch (tag) {
    case 1:
        return {QStringLiteral("cli"), [this]() -> QWidget* {
                    auto* holder = new QWidget;
                    auto* source = new ControlCenterCLISource(m_model, holder);
                    auto* layout = new QVBoxLayout(holder);
                    layout->setContentsMargins(0, 0, 0, 0);
                    layout->addWidget(new CLISettingsView(MacCLIInstaller::shared(), *source, holder));
                    return scrolling(holder);
                }};
    case 2:
        return {QStringLiteral("updates"),
                [] { return scrolling(new AppUpdateSettingsView(MacAppUpdater::shared())); }};
    case 3:
        return {QStringLiteral("peer"), [this]() -> QWidget* {
                    auto* view = new MacPeerSettingsView(m_model.peer(), m_model.profiles());
                    connect(&m_model, &ControlCenterModel::profilesChanged, view,
                            [this, view] { view->setProfiles(m_model.profiles()); });
                    return scrolling(view);
                }};
    case 4:
        return {QStringLiteral("browser"), [] { return scrolling(new BrowserSettingsView()); }};
    case 5:
        return {QStringLiteral("lan"),
                [this] { return new LANSettingsView(MacLANServices::shared(), &m_model); }};
    case 6:
        return {QStringLiteral("diagnostics"),
                [] { return scrolling(new DiagnosticsSettingsView(AppDiagnostics::shared())); }};
    default:
        return {QStringLiteral("connections"), [this] { return makeConnectionsWrapper(); }};
    }
}

} // namespace vl
