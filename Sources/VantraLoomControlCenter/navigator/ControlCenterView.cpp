#include "navigator/ControlCenterView.h"

#include "app/AgentRecord.h"
#include "app/ControlCenterModel.h"
#include "connections/MacConnectionCatalog.h"
#include "lan/RelayTopologyView.h"
#include "navigator/AgentListModel.h"
#include "navigator/AgentListView.h"
#include "navigator/MacSessionCreation.h"
#include "navigator/NewSessionView.h"
#include "navigator/SessionWindowMode.h"
#include "platform/ElidedLabel.h"
#include "platform/PopoverPlacement.h"
#include "platform/Symbols.h"
#include "platform/Theme.h"
#include "platform/TransientParent.h"
#include "platform/UserDefaults.h"
#include "platform/WindowActivation.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace vl {

namespace {

QColor secondary(const QPalette& palette, double opacity) {
    QColor color = Theme::color(Theme::Tone::secondary, palette);
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

QLabel* text(const QString& content, int size, QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(content);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(size);
    font.setWeight(weight);
    label->setFont(font);
    return label;
}

void setSecondary(QLabel* label) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::color(Theme::Tone::secondary, palette));
    label->setPalette(palette);
}

// A filled circle of one colour.
QLabel* dot(int diameter, const QColor& color) {
    QPixmap pixmap(diameter * 2, diameter * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(color);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRectF(0, 0, diameter, diameter));
    painter.end();
    auto* label = new QLabel;
    label->setPixmap(pixmap);
    label->setFixedSize(diameter, diameter);
    return label;
}

// A borderless header button with a symbol, or its text where no symbol is shipped.
QToolButton* headerButton(const QString& symbol, const QString& fallback, const QString& tooltip) {
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    if (Symbols::contains(symbol)) {
        button->setIcon(Symbols::icon(symbol));
    } else {
        button->setText(fallback);
    }
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    return button;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QStringLiteral("color: rgba(127,127,127,60);"));
    return line;
}

} // namespace

QString ControlCenterView::statusLine(const QList<AgentRecord>& agents) {
    qsizetype attention = 0;
    qsizetype working = 0;
    for (const AgentRecord& agent : agents) {
        attention += AgentRecord::needsAttention(agent.status) ? 1 : 0;
        working += AgentRecord::isWorking(agent.status) ? 1 : 0;
    }
    if (attention > 0)
        return QStringLiteral("%1 need attention · %2 working").arg(attention).arg(working);
    if (working > 0)
        return QStringLiteral("%1 working · nothing blocked").arg(working);
    return QStringLiteral("All caught up");
}

ControlCenterView::ControlCenterView(ControlCenterModel* model, QWidget* parent)
    : QWidget(parent), m_model(model) {
    setFixedSize(390, 520);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Header.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(18, 14, 18, 14);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    titles->addWidget(text(QStringLiteral("VantraLoom"), 19, QFont::DemiBold));
    m_statusLine = text(QString(), 12);
    setSecondary(m_statusLine);
    titles->addWidget(m_statusLine);
    header->addLayout(titles);
    header->addStretch();

    QToolButton* topology =
        headerButton(QStringLiteral("network"), QStringLiteral("拓扑"), QStringLiteral("连接拓扑"));
    topology->setCheckable(true);
    connect(topology, &QToolButton::toggled, this, [this, topology](bool show) {
        if (show)
            showTopology(topology);
        else if (m_topologyPopover)
            m_topologyPopover->hide();
    });
    QToolButton* desktop = headerButton(QStringLiteral("desktopcomputer"), QStringLiteral("桌面"),
                                        QStringLiteral("打开当前 Host 的远程桌面"));
    desktop->setAccessibleName(QStringLiteral("远程桌面"));
    connect(desktop, &QToolButton::clicked, m_model, &ControlCenterModel::openDesktop);
    QToolButton* create = headerButton(QStringLiteral("plus.bubble"), QStringLiteral("新建对话"),
                                       QStringLiteral("在当前 Host 新建 Agent 会话（Ctrl+N）"));
    create->setText(QStringLiteral("新建对话"));
    create->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(create, &QToolButton::clicked, this, &ControlCenterView::newSession);
    m_navigatorButton = new QToolButton;
    m_navigatorButton->setAutoRaise(true);
    connect(m_navigatorButton, &QToolButton::clicked, this, &ControlCenterView::showSessions);
    connect(&m_model->defaults(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == SessionWindowMode::defaultsKey)
            updateNavigatorButton();
    });
    updateNavigatorButton();
    QToolButton* settings =
        headerButton(QStringLiteral("gearshape"), QStringLiteral("设置"), QStringLiteral("连接设置"));
    QToolButton* refresh =
        headerButton(QStringLiteral("arrow.clockwise"), QStringLiteral("刷新"), QStringLiteral("Refresh"));
    for (QToolButton* button : {topology, desktop, create, m_navigatorButton, settings, refresh})
        header->addWidget(button, 0, Qt::AlignTop);
    connect(settings, &QToolButton::clicked, this, [this] {
        if (openWindow)
            openWindow(QStringLiteral("connection-settings"));
    });
    connect(refresh, &QToolButton::clicked, m_model, &ControlCenterModel::refresh);
    layout->addLayout(header);

    // Host tabs.
    auto* tabsArea = new QScrollArea;
    tabsArea->setFrameShape(QFrame::NoFrame);
    tabsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tabsArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tabsArea->setWidgetResizable(true);
    tabsArea->setFixedHeight(48);
    auto* tabsWidget = new QWidget;
    m_tabs = new QHBoxLayout(tabsWidget);
    m_tabs->setContentsMargins(14, 9, 14, 9);
    m_tabs->setSpacing(6);
    tabsArea->setWidget(tabsWidget);
    layout->addWidget(tabsArea);
    layout->addWidget(divider());

    // Content: one page per state, built once; a refresh only switches pages and updates them.
    m_content = new QStackedWidget;
    m_content->setObjectName(QStringLiteral("content"));
    m_loadingPage = loadingBars();
    m_content->addWidget(m_loadingPage);
    m_emptyPage =
        emptyPanel(QStringLiteral("bubble.left.and.bubble.right"), QStringLiteral("还没有会话"),
                   QStringLiteral("在当前 Host 新建对话，或打开已有的 VantraLoom / Herdr 会话。"), true);
    m_content->addWidget(m_emptyPage);
    m_errorPage = emptyPanel(QStringLiteral("bolt.horizontal.circle"), QString(), QString(), false);
    m_content->addWidget(m_errorPage);
    m_agents = new AgentListModel(this);
    m_list = new AgentListView(m_agents);
    connect(m_list, &AgentListView::openRequested, this, [this](const AgentRecord& agent) {
        m_model->open(agent, m_model->activeProfile(), std::nullopt);
    });
    connect(m_list, &AgentListView::copyRequested, this, [](const QString& id) {
        QClipboard* clipboard = QApplication::clipboard();
        clipboard->clear();
        clipboard->setText(id);
    });
    m_content->addWidget(m_list);
    layout->addWidget(m_content, 1);
    layout->addWidget(divider());

    // Footer.
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(18, 11, 18, 11);
    footer->setSpacing(8);
    m_hubDot = new QLabel;
    // A connection failure is a sentence or two: it wraps beside the Quit button, and one that
    // still does not fit ends in "…" with the whole text on hover.
    auto* hubStatus = new ElidedLabel(nullptr, Qt::ElideRight);
    hubStatus->setObjectName(QStringLiteral("hub-status"));
    hubStatus->setMaximumLines(4);
    QFont hubFont = hubStatus->font();
    hubFont.setPixelSize(11);
    hubFont.setWeight(QFont::Medium);
    hubStatus->setFont(hubFont);
    m_hubStatus = hubStatus;
    setSecondary(m_hubStatus);
    auto* quit = new QPushButton(QStringLiteral("Quit"));
    quit->setFlat(true);
    QFont quitFont = quit->font();
    quitFont.setPixelSize(11);
    quit->setFont(quitFont);
    connect(quit, &QPushButton::clicked, qApp, &QApplication::quit);
    footer->addWidget(m_hubDot);
    footer->addWidget(m_hubStatus, 1);
    footer->addWidget(quit);
    layout->addLayout(footer);

    connect(m_model, &ControlCenterModel::agentsChanged, this, &ControlCenterView::updateContent);
    connect(m_model, &ControlCenterModel::stateChanged, this, &ControlCenterView::updateContent);
    connect(m_model, &ControlCenterModel::profilesChanged, this, &ControlCenterView::rebuildTabs);
    connect(m_model, &ControlCenterModel::activeProfileIDChanged, this, [this] {
        rebuildTabs();
        updateContent();
    });
    connect(m_model, &ControlCenterModel::phoneHubStatusChanged, this, &ControlCenterView::updateFooter);
    connect(m_model, &ControlCenterModel::phoneHubOnlineChanged, this, &ControlCenterView::updateFooter);
    rebuildTabs();
    updateContent();
    updateFooter();
}

void ControlCenterView::newSession() {
    openNewSession(*m_model, this);
}

namespace {

// The one "new-session" window of the application, whoever opened it, and the window it stands
// over. It is the application's own: the window it was asked from may close (a mode switch moves
// that window's session, a profile change closes it) while the user is still choosing.
struct NewSessionWindow {
    QPointer<QWidget> window;
    QPointer<QWidget> opener;
};

NewSessionWindow& newSessionWindow() {
    static NewSessionWindow shown;
    return shown;
}

// Centred over `opener` and kept above it while both are shown, inside the usable area of the
// opener's screen; not owned by it.
void placeOver(QWidget& window, QWidget* opener) {
    if (!opener || !opener->isVisible())
        return;
    window.adjustSize();
    QRect frame(QPoint(), window.size());
    frame.moveCenter(opener->frameGeometry().center());
    if (const QScreen* screen = opener->screen()) {
        const QRect area = screen->availableGeometry();
        frame.moveLeft(std::max(area.left(), std::min(frame.left(), area.right() - frame.width() + 1)));
        frame.moveTop(std::max(area.top(), std::min(frame.top(), area.bottom() - frame.height() + 1)));
    }
    window.move(frame.topLeft());
    TransientParent::set(window, opener);
}

} // namespace

void ControlCenterView::openNewSession(ControlCenterModel& model, QWidget* parent) {
    NewSessionWindow& shown = newSessionWindow();
    MacSessionCreation* current = model.sessionCreator();
    if (shown.window && current && current->phase() == MacSessionCreation::Phase::creating) {
        // A running creation is never replaced: its window comes forward instead.
        WindowActivation::bringForward(*shown.window);
        return;
    }
    // The new window stands over the window it was asked from; asked from inside the window it
    // replaces, over the one that window stood over.
    QPointer<QWidget> opener = parent ? parent->window() : nullptr;
    if (shown.window && opener == shown.window)
        opener = shown.opener;
    // The window goes before the workflow it shows is replaced, so it never outlives it.
    delete shown.window.data();
    model.prepareNewSession();
    QWidget* window = nullptr;
    if (MacSessionCreation* creator = model.sessionCreator()) {
        window = new NewSessionView(creator);
    } else {
        // No workflow: the window says why instead. A dialog, so Escape leaves it as it leaves
        // the workflow's window; an application window all the same, with the application's keys.
        window = new QDialog(nullptr, Qt::Window);
        window->setWindowTitle(QStringLiteral("新建对话"));
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(24, 24, 24, 24);
        auto* reason = new QLabel(
            model.sessionCreationError().value_or(QStringLiteral("请先从会话列表选择一个 Host。")));
        reason->setTextFormat(Qt::PlainText);
        reason->setWordWrap(true);
        layout->addWidget(reason);
        window->setFixedWidth(440);
    }
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setObjectName(QStringLiteral("new-session"));
    shown = {window, opener};
    placeOver(*window, opener);
    // A mode switch moves the session of the window it stands over into another window, which
    // comes to the front: it stands over that window from then on.
    QObject::connect(&model, &ControlCenterModel::sessionsMovedTo, window, [window](QWidget* destination) {
        NewSessionWindow& current = newSessionWindow();
        if (current.window != window || !destination || (current.opener && current.opener->isVisible()))
            return;
        current.opener = destination;
        TransientParent::set(*window, destination);
        window->raise();
    });
    WindowActivation::bringForward(*window);
}

QWidget* ControlCenterView::newSessionOpener() {
    const NewSessionWindow& shown = newSessionWindow();
    return shown.window ? shown.opener.data() : nullptr;
}

bool ControlCenterView::navigatorMode() const {
    return SessionWindowMode::load(m_model->defaults()).value() == SessionWindowMode::navigator;
}

void ControlCenterView::updateNavigatorButton() {
    const bool navigator = navigatorMode();
    m_navigatorButton->setIcon(
        Symbols::icon(navigator ? QStringLiteral("sidebar.left") : QStringLiteral("macwindow")));
    m_navigatorButton->setToolTip(navigator ? QStringLiteral("打开会话导航窗口")
                                            : QStringLiteral("Open Sessions window"));
}

void ControlCenterView::showSessions() {
    if (navigatorMode()) {
        m_model->showSessionNavigator();
        return;
    }
    if (openWindow)
        openWindow(QStringLiteral("sessions"));
    WindowActivation::bringForward(*window());
}

void ControlCenterView::rebuildTabs() {
    while (QLayoutItem* item = m_tabs->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto addTab = [this](const QString& title, const std::optional<QUuid>& id, const QString& tooltip) {
        auto* tab = new QPushButton(title);
        const bool selected = m_model->activeProfileID() == id;
        tab->setFlat(true);
        tab->setCheckable(true);
        tab->setChecked(selected);
        tab->setToolTip(tooltip);
        QFont font = tab->font();
        font.setPixelSize(12);
        font.setWeight(selected ? QFont::DemiBold : QFont::Normal);
        tab->setFont(font);
        tab->setStyleSheet(
            selected ? QStringLiteral("QPushButton { background: rgba(10,132,255,38); border-radius: 13px; "
                                      "padding: 7px 12px; border: none; }")
                     : QStringLiteral("QPushButton { background: rgba(127,127,127,18); border-radius: 13px; "
                                      "padding: 7px 12px; border: none; }"));
        connect(tab, &QPushButton::clicked, this, [this, id, tab = QPointer<QPushButton>(tab)] {
            m_model->selectProfile(id);
            // The click toggled the button; it shows the model's choice instead, so the selected
            // tab stays selected when clicked again. A changed choice has rebuilt the tabs already.
            if (tab)
                tab->setChecked(m_model->activeProfileID() == id);
        });
        m_tabs->addWidget(tab);
    };
    addTab(QStringLiteral("本机"), std::nullopt, QStringLiteral("这台电脑的会话"));
    for (const ConnectionSettings& profile : m_model->profiles())
        addTab(MacConnectionCatalog::tabTitle(profile, m_model->profiles()), profile.profileID,
               profile.hostID);
    QToolButton* add =
        headerButton(QStringLiteral("plus"), QStringLiteral("+"), QStringLiteral("添加连接源"));
    connect(add, &QToolButton::clicked, this, [this] {
        if (openWindow)
            openWindow(QStringLiteral("connection-settings"));
    });
    m_tabs->addWidget(add);
    m_tabs->addStretch();
}

QWidget* ControlCenterView::emptyPanel(const QString& symbol, const QString& title, const QString& detail,
                                       bool canCreate) {
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(10);
    if (Symbols::contains(symbol)) {
        auto* icon = new QLabel;
        icon->setPixmap(Symbols::icon(symbol, QColor(52, 199, 89)).pixmap(28, 28));
        layout->addWidget(icon);
    }
    QLabel* titleLabel = text(title, 16, QFont::DemiBold);
    titleLabel->setObjectName(QStringLiteral("panelTitle"));
    titleLabel->setWordWrap(true);
    layout->addWidget(titleLabel);
    QLabel* detailLabel = text(detail, 13);
    detailLabel->setObjectName(QStringLiteral("panelDetail"));
    detailLabel->setWordWrap(true);
    setSecondary(detailLabel);
    layout->addWidget(detailLabel);
    if (canCreate) {
        auto* button = new QPushButton(QStringLiteral("新建对话"));
        connect(button, &QPushButton::clicked, this, &ControlCenterView::newSession);
        layout->addSpacing(6);
        layout->addWidget(button, 0, Qt::AlignLeft);
    }
    layout->addStretch();
    return panel;
}

QWidget* ControlCenterView::loadingBars() {
    auto* bars = new QWidget;
    auto* layout = new QVBoxLayout(bars);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(12);
    for (int i = 0; i < 3; ++i) {
        auto* bar = new QFrame;
        bar->setObjectName(QStringLiteral("placeholder"));
        bar->setFixedHeight(52);
        bar->setStyleSheet(
            QStringLiteral("QFrame { background: rgba(127,127,127,30); border-radius: 6px; }"));
        layout->addWidget(bar);
    }
    layout->addStretch();
    return bars;
}

QWidget* ControlCenterView::currentContent() const {
    return m_content->currentWidget();
}

void ControlCenterView::updateContent() {
    m_statusLine->setText(statusLine(m_model->agents()));
    const ControlCenterModel::LoadState& state = m_model->state();
    switch (state.kind()) {
    case ControlCenterModel::LoadState::Kind::loading:
        m_content->setCurrentWidget(m_loadingPage);
        break;
    case ControlCenterModel::LoadState::Kind::error:
        m_errorPage->findChild<QLabel*>(QStringLiteral("panelTitle"))->setText(state.message());
        m_errorPage->findChild<QLabel*>(QStringLiteral("panelDetail"))
            ->setText(m_model->activeProfileID()
                          ? QStringLiteral("打开右上角设置，检查或添加连接源。")
                          : QStringLiteral("Start vl host to restore live Agent status."));
        m_content->setCurrentWidget(m_errorPage);
        break;
    case ControlCenterModel::LoadState::Kind::ready:
        m_content->setCurrentWidget(m_model->agents().isEmpty() ? m_emptyPage
                                                                : static_cast<QWidget*>(m_list));
        break;
    }
    // The rows follow the model whatever page shows, so the list comes back as it was left.
    m_agents->setAgents(m_model->agents());
}

void ControlCenterView::updateFooter() {
    const QColor color = m_model->phoneHubOnline() ? QColor(52, 199, 89) : secondary(palette(), 0.5);
    QLabel* fresh = dot(7, color);
    m_hubDot->setPixmap(fresh->pixmap());
    m_hubDot->setFixedSize(7, 7);
    delete fresh;
    m_hubStatus->setText(m_model->phoneHubStatus());
}

void ControlCenterView::showTopology(QToolButton* button) {
    if (!m_topologyPopover) {
        // A popup closes itself on any click outside it; the button follows it closed.
        m_topologyPopover = new QFrame(this, Qt::Popup);
        m_topologyPopover->setObjectName(QStringLiteral("topology-popover"));
        m_topologyPopover->setFrameShape(QFrame::StyledPanel);
        auto* layout = new QVBoxLayout(m_topologyPopover);
        layout->setContentsMargins(20, 20, 20, 20);
        layout->addWidget(new ConnectionTopologyView(*m_model, m_topologyPopover));
        m_topologyPopover->setFixedWidth(600);
        m_topologyPopover->installEventFilter(this);
    }
    m_topologyButton = button;
    m_topologyPopover->adjustSize();
    PopoverPlacement::place(*m_topologyPopover, *button, Qt::BottomEdge, 0);
    m_topologyPopover->show();
}

bool ControlCenterView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_topologyPopover && event->type() == QEvent::Hide && m_topologyButton) {
        QSignalBlocker blocker(m_topologyButton);
        m_topologyButton->setChecked(false);
    }
    // A topology that arrives while the popover is open makes it taller: it stays on the screen.
    if (watched == m_topologyPopover && event->type() == QEvent::Resize && m_topologyPopover->isVisible() &&
        m_topologyButton) {
        PopoverPlacement::place(*m_topologyPopover, *m_topologyButton, Qt::BottomEdge, 0);
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace vl
