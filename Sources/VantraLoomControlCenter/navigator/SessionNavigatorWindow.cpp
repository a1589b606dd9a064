#include "navigator/SessionNavigatorWindow.h"

#include "connections/MacConnectionCatalog.h"
#include "navigator/ControlCenterView.h"
#include "navigator/SessionSidebarList.h"
#include "navigator/SessionSidebarModel.h"
#include "platform/Symbols.h"
#include "platform/Theme.h"
#include "platform/UUIDText.h"
#include "platform/UserDefaults.h"
#include "platform/WindowActivation.h"
#include "terminal/TerminalSessionController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSplitter>
#include <QToolBar>
#include <QVBoxLayout>

namespace vl {

namespace {

constexpr int previewLength = 160;

QFont systemFont(int pointSize, QFont::Weight weight = QFont::Normal) {
    QFont font = QApplication::font();
    font.setPointSize(pointSize);
    font.setWeight(weight);
    return font;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void setTone(QWidget* widget, Theme::Tone tone) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, Theme::color(tone, palette));
    widget->setPalette(palette);
}

QToolButton* footerButton(const QString& symbol, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(Symbols::icon(symbol));
    button->setIconSize(QSize(14, 14));
    return button;
}

} // namespace

// ---- state

QList<SessionDirectory::Row> SessionNavigatorState::rows() const {
    QList<SessionDirectory::Row> result;
    for (const auto& group : groups) {
        result.append(group.rows);
    }
    return result;
}

std::optional<SessionDirectory::Row> SessionNavigatorState::row(const QString& id) const {
    for (const auto& group : groups) {
        for (const auto& row : group.rows) {
            if (row.id() == id) {
                return row;
            }
        }
    }
    return std::nullopt;
}

// ---- sidebar

QString SessionNavigatorSidebar::secondLine(const AgentRecord& agent) {
    QString line = SessionDirectory::statusLabel(agent.status);
    if (agent.preview) {
        const QString preview = QString(*agent.preview).replace(u'\n', u' ').trimmed();
        if (!preview.isEmpty()) {
            line += QStringLiteral(" · ") + preview.left(previewLength);
        }
    }
    return line;
}

QColor SessionNavigatorSidebar::statusColor(const QString& status, const QPalette& palette) {
    if (AgentRecord::needsAttention(status)) {
        return Theme::color(Theme::Tone::orange, palette);
    }
    if (AgentRecord::isWorking(status)) {
        return Theme::color(Theme::Tone::green, palette);
    }
    QColor grey = Theme::color(Theme::Tone::secondary, palette);
    grey.setAlphaF(grey.alphaF() * 0.55f);
    return grey;
}

SessionNavigatorSidebar::SessionNavigatorSidebar(SessionNavigatorState& state, QWidget* parent)
    : QWidget(parent), m_state(state) {
    setObjectName(QStringLiteral("sessionNavigatorSidebar"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* pickerRow = new QWidget(this);
    auto* pickerLayout = new QHBoxLayout(pickerRow);
    pickerLayout->setContentsMargins(12, 4, 12, 8);
    m_hostPicker = new QComboBox(pickerRow);
    m_hostPicker->setObjectName(QStringLiteral("hostPicker"));
    m_hostPicker->setFixedHeight(30);
    m_hostPicker->setFont(systemFont(10, QFont::Medium));
    m_hostPicker->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_hostPicker->setAccessibleName(QStringLiteral("切换主机"));
    m_hostPicker->setToolTip(QStringLiteral("切换要查看的主机"));
    pickerLayout->addWidget(m_hostPicker);
    layout->addWidget(pickerRow);
    connect(m_hostPicker, &QComboBox::activated, this, [this](int index) {
        const QVariant id = m_hostPicker->itemData(index);
        if (id.typeId() == QMetaType::QString && m_state.chooseHost) {
            m_state.chooseHost(id.toString());
        }
    });

    auto* listArea = new QWidget(this);
    auto* grid = new QGridLayout(listArea);
    grid->setContentsMargins(0, 0, 0, 0);
    m_model = new SessionSidebarModel(this);
    m_list = new SessionSidebarList(m_model, listArea);
    m_list->installEventFilter(this);
    m_list->viewport()->installEventFilter(this);
    grid->addWidget(m_list, 0, 0);
    m_overlay = new QWidget(listArea);
    m_overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* overlayLayout = new QVBoxLayout(m_overlay);
    overlayLayout->setContentsMargins(16, 16, 16, 16);
    m_progress = new QProgressBar(m_overlay);
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(60, 6);
    overlayLayout->addWidget(m_progress, 0, Qt::AlignCenter);
    m_message = plainLabel(QString(), m_overlay);
    m_message->setObjectName(QStringLiteral("listMessage"));
    m_message->setFont(systemFont(10));
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setWordWrap(true);
    setTone(m_message, Theme::Tone::secondary);
    overlayLayout->addWidget(m_message, 0, Qt::AlignCenter);
    grid->addWidget(m_overlay, 0, 0, Qt::AlignCenter);
    layout->addWidget(listArea, 1);
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &SessionNavigatorSidebar::selectionRequested);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    setTone(divider, Theme::Tone::quaternary);
    layout->addWidget(divider);

    auto* footer = new QWidget(this);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(14, 9, 14, 9);
    footerLayout->setSpacing(10);
    m_newSession = footerButton(QStringLiteral("plus"), footer);
    m_newSession->setObjectName(QStringLiteral("newSessionButton"));
    m_newSession->setText(QStringLiteral("新建对话"));
    m_newSession->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_newSession->setToolTip(QStringLiteral("在当前 Host 新建 Agent 会话（Ctrl+N）"));
    m_refresh = footerButton(QStringLiteral("arrow.clockwise"), footer);
    m_refresh->setObjectName(QStringLiteral("refreshButton"));
    m_refresh->setToolTip(QStringLiteral("刷新会话列表"));
    m_refresh->setAccessibleName(QStringLiteral("刷新会话列表"));
    footerLayout->addWidget(m_newSession);
    footerLayout->addStretch(1);
    footerLayout->addWidget(m_refresh);
    layout->addWidget(footer);
    connect(m_newSession, &QToolButton::clicked, this, [this] {
        if (m_state.newSession) {
            m_state.newSession();
        }
    });
    connect(m_refresh, &QToolButton::clicked, this, [this] {
        if (m_state.refresh) {
            m_state.refresh();
        }
    });

    connect(&m_state, &SessionNavigatorState::changed, this, &SessionNavigatorSidebar::update);
    update();
}

bool SessionNavigatorSidebar::eventFilter(QObject* watched, QEvent* event) {
    // Clicks and arrow keys become requests; the highlight moves only once the navigator accepts.
    if (watched == m_list->viewport()) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            m_list->setFocus(Qt::MouseFocusReason);
            if (mouse->button() == Qt::LeftButton) {
                if (const SessionDirectory::Row* row =
                        m_model->row(m_list->indexAt(mouse->position().toPoint()))) {
                    request(row->id(), false);
                }
            }
            return true;
        }
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove:
            return true;
        default:
            break;
        }
    } else if (watched == m_list && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            const QList<SessionDirectory::Row> rows = m_state.rows();
            if (rows.isEmpty()) {
                return true;
            }
            qsizetype index = -1;
            for (qsizetype i = 0; m_state.selectedRowID && i < rows.size(); ++i) {
                if (rows[i].id() == *m_state.selectedRowID) {
                    index = i;
                    break;
                }
            }
            qsizetype next =
                index < 0 ? (key == Qt::Key_Down ? 0 : rows.size() - 1)
                          : std::clamp<qsizetype>(index + (key == Qt::Key_Down ? 1 : -1), 0, rows.size() - 1);
            if (next != index) {
                request(rows[next].id(), true);
            }
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SessionNavigatorSidebar::request(const QString& id, bool byKeyboard) {
    if (const auto row = m_state.row(id); row && m_state.choose) {
        m_state.choose(*row, byKeyboard);
    }
}

void SessionNavigatorSidebar::update() {
    updatePicker();
    updateList();
    updateOverlay();
    applySelection();
}

void SessionNavigatorSidebar::updatePicker() {
    const auto& hosts = m_state.hosts;
    m_hostPicker->parentWidget()->setVisible(hosts.size() >= 2);
    bool same = m_hostPicker->count() == hosts.size();
    for (qsizetype i = 0; same && i < hosts.size(); ++i) {
        same = m_hostPicker->itemData(int(i)).toString() == hosts[i].id &&
               m_hostPicker->itemText(int(i)) == hosts[i].title;
    }
    const QSignalBlocker blocker(m_hostPicker);
    if (!same) {
        ++m_pickerBuilds;
        m_hostPicker->clear();
        for (const auto& host : hosts) {
            m_hostPicker->addItem(Symbols::icon(host.id == QStringLiteral("local")
                                                    ? QStringLiteral("desktopcomputer")
                                                    : QStringLiteral("network")),
                                  host.title, host.id);
        }
    }
    int index = 0;
    for (qsizetype i = 0; i < hosts.size(); ++i) {
        if (hosts[i].id == m_state.activeHostID) {
            index = int(i);
            break;
        }
    }
    if (m_hostPicker->count() > 0) {
        m_hostPicker->setCurrentIndex(index);
    }
}

void SessionNavigatorSidebar::updateList() {
    const bool wasApplying = m_applying;
    m_applying = true;
    // Only what differs changes: rows keep their place, the list its scroll position and hover.
    m_model->setGroups(m_state.groups);
    m_applying = wasApplying;
}

void SessionNavigatorSidebar::updateOverlay() {
    const bool empty = m_state.groups.isEmpty();
    const auto& listState = m_state.listState;
    m_overlay->setVisible(empty);
    m_progress->setVisible(empty && listState.kind() == ControlCenterModel::LoadState::Kind::loading);
    QString text;
    if (listState.kind() == ControlCenterModel::LoadState::Kind::ready) {
        text = QStringLiteral("还没有会话");
    } else if (listState.kind() == ControlCenterModel::LoadState::Kind::error) {
        text = listState.message();
    }
    m_message->setText(text);
    m_message->setVisible(empty && !text.isEmpty());
}

void SessionNavigatorSidebar::applySelection() {
    const bool wasApplying = m_applying;
    m_applying = true;
    const QModelIndex wanted =
        m_state.selectedRowID ? m_model->indexOfRow(*m_state.selectedRowID) : QModelIndex();
    QItemSelectionModel* selection = m_list->selectionModel();
    if (wanted.isValid()) {
        if (selection->currentIndex() != wanted || !selection->isSelected(wanted)) {
            selection->setCurrentIndex(wanted, QItemSelectionModel::ClearAndSelect);
        }
    } else if (selection->hasSelection()) {
        selection->clearSelection();
    }
    m_applying = wasApplying;
}

void SessionNavigatorSidebar::selectionRequested() {
    if (m_applying) {
        return;
    }
    // Any other way the view moved its selection (page keys, accessibility): a keyboard request.
    const QModelIndexList selected = m_list->selectionModel()->selectedIndexes();
    const SessionDirectory::Row* row = selected.isEmpty() ? nullptr : m_model->row(selected.first());
    const QString id = row ? row->id() : QString();
    applySelection();
    if (!id.isEmpty() && id != m_state.selectedRowID) {
        request(id, true);
    }
}

// ---- placeholder

SessionNavigatorPlaceholderView::SessionNavigatorPlaceholderView(SessionNavigatorState& state,
                                                                 QWidget* parent)
    : QWidget(parent), m_state(state) {
    setObjectName(QStringLiteral("sessionNavigatorPlaceholder"));
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_pages = new QStackedWidget(this);
    layout->addWidget(m_pages);

    m_pages->addWidget(new QWidget(m_pages));

    auto* opening = new QWidget(m_pages);
    auto* openingLayout = new QVBoxLayout(opening);
    openingLayout->setSpacing(12);
    openingLayout->addStretch(1);
    auto* progress = new QProgressBar(opening);
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(80, 6);
    openingLayout->addWidget(progress, 0, Qt::AlignHCenter);
    m_opening = plainLabel(QString(), opening);
    m_opening->setObjectName(QStringLiteral("openingText"));
    setTone(m_opening, Theme::Tone::secondary);
    openingLayout->addWidget(m_opening, 0, Qt::AlignHCenter);
    openingLayout->addStretch(1);
    m_pages->addWidget(opening);

    auto* message = new QWidget(m_pages);
    auto* messageLayout = new QVBoxLayout(message);
    messageLayout->setContentsMargins(24, 24, 24, 24);
    messageLayout->setSpacing(10);
    messageLayout->addStretch(1);
    m_icon = new QLabel(message);
    messageLayout->addWidget(m_icon, 0, Qt::AlignHCenter);
    m_title = plainLabel(QString(), message);
    m_title->setObjectName(QStringLiteral("placeholderTitle"));
    m_title->setFont(systemFont(12, QFont::DemiBold));
    messageLayout->addWidget(m_title, 0, Qt::AlignHCenter);
    m_detail = plainLabel(QString(), message);
    m_detail->setObjectName(QStringLiteral("placeholderDetail"));
    m_detail->setFont(systemFont(9));
    m_detail->setAlignment(Qt::AlignCenter);
    m_detail->setWordWrap(true);
    m_detail->setFixedWidth(360);
    m_detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTone(m_detail, Theme::Tone::secondary);
    messageLayout->addWidget(m_detail, 0, Qt::AlignHCenter);
    messageLayout->addStretch(1);
    m_pages->addWidget(message);

    connect(&m_state, &SessionNavigatorState::changed, this, &SessionNavigatorPlaceholderView::update);
    update();
}

QString SessionNavigatorPlaceholderView::page() const {
    using Kind = SessionNavigatorState::Placeholder::Kind;
    if (!m_state.placeholder) {
        return QStringLiteral("none");
    }
    switch (m_state.placeholder->kind) {
    case Kind::opening:
        return QStringLiteral("opening");
    case Kind::failed:
        return QStringLiteral("failed");
    case Kind::empty:
        break;
    }
    return QStringLiteral("empty");
}

void SessionNavigatorPlaceholderView::update() {
    // The state changes with every list change; the page only with the placeholder.
    if (m_shown && *m_shown == m_state.placeholder) {
        return;
    }
    m_shown = m_state.placeholder;
    const QString current = page();
    const auto showMessage = [this](const QString& symbol, const QString& title, const QString& detail) {
        m_icon->setPixmap(
            Symbols::icon(symbol, Theme::color(Theme::Tone::secondary, palette())).pixmap(30, 30));
        m_title->setText(title);
        m_detail->setText(detail);
        // A centred wrapped label gets no height for its width from the layout.
        m_detail->setFixedHeight(m_detail->heightForWidth(m_detail->width()));
        m_pages->setCurrentIndex(2);
    };
    if (current == QStringLiteral("none")) {
        m_pages->setCurrentIndex(0);
    } else if (current == QStringLiteral("opening")) {
        m_opening->setText(QStringLiteral("正在打开 ") + m_state.placeholder->text + QStringLiteral("…"));
        m_pages->setCurrentIndex(1);
    } else if (current == QStringLiteral("failed")) {
        showMessage(QStringLiteral("exclamationmark.triangle"), QStringLiteral("无法打开此会话"),
                    m_state.placeholder->text);
    } else {
        showMessage(
            QStringLiteral("sidebar.left"), QStringLiteral("选择一个会话"),
            QStringLiteral(
                "左侧按工作区（目录）列出当前 Host 的 Agent。点选即在这里切换，Agent 不会因此重启。"));
    }
}

// ---- window

SessionNavigatorWindow::SessionNavigatorWindow(ControlCenterModel& model, UserDefaults& defaults,
                                               QWidget* parent)
    : QMainWindow(parent), m_model(&model), m_defaults(defaults) {
    setObjectName(defaultsName);
    setWindowTitle(sessionNavigatorIdleTitle);
    setMinimumSize(760, 420);

    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setObjectName(QStringLiteral("sessionNavigatorSplitter"));
    m_splitter->setChildrenCollapsible(false);
    m_sidebar = new SessionNavigatorSidebar(m_state, m_splitter);
    m_sidebar->setMinimumWidth(250);
    m_sidebar->setMaximumWidth(420);
    m_detail = new QWidget(m_splitter);
    m_detail->setObjectName(QStringLiteral("sessionNavigatorDetail"));
    m_detail->setMinimumWidth(480);
    auto* detailLayout = new QGridLayout(m_detail);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    m_placeholder = new SessionNavigatorPlaceholderView(m_state, m_detail);
    detailLayout->addWidget(m_placeholder, 0, 0);
    m_splitter->addWidget(m_sidebar);
    m_splitter->addWidget(m_detail);
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setSizes({280, 900});
    setCentralWidget(m_splitter);

    // The toolbar holds the one item that shows or hides the sidebar.
    m_toolbar = new QToolBar(this);
    m_toolbar->setObjectName(defaultsName);
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    m_toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_toolbar->toggleViewAction()->setEnabled(false);
    m_toggleSidebar =
        m_toolbar->addAction(Symbols::icon(QStringLiteral("sidebar.left")), QStringLiteral("边栏"));
    m_toggleSidebar->setObjectName(QStringLiteral("toggleSidebar"));
    m_toggleSidebar->setToolTip(QStringLiteral("显示或隐藏边栏"));
    m_toggleSidebar->setCheckable(true);
    m_toggleSidebar->setChecked(true);
    connect(m_toggleSidebar, &QAction::toggled, m_sidebar, &QWidget::setVisible);
    addToolBar(Qt::TopToolBarArea, m_toolbar);

    const QByteArray geometry =
        QByteArray::fromBase64(m_defaults.stringValue(defaultsName + QStringLiteral(".frame")).toLatin1());
    if (geometry.isEmpty() || !restoreGeometry(geometry)) {
        resize(1180, 720);
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            move(screen->availableGeometry().center() - rect().center());
        }
    }
    const QByteArray split =
        QByteArray::fromBase64(m_defaults.stringValue(defaultsName + QStringLiteral(".split")).toLatin1());
    if (!split.isEmpty()) {
        m_splitter->restoreState(split);
    }
    connect(m_splitter, &QSplitter::splitterMoved, this, &SessionNavigatorWindow::saveGeometryToDefaults);

    bind();
    mirrorController();
}

SessionNavigatorWindow::~SessionNavigatorWindow() {
    // The shown view leaves the pane first: its session deletes it together with the chat session
    // it reads; deleted later as a child of this window it would outlive that chat session.
    showInDetail(nullptr);
    // The sessions go with the controller; nothing of this window is told about it any more.
    m_controller.showInDetail = nullptr;
    m_controller.changed = nullptr;
    m_controller.bringForward = nullptr;
    m_controller.sidebarAllowsFocus = [] { return false; };
}

void SessionNavigatorWindow::bind() {
    m_controller.titleOf = [](const AgentRecord& agent) { return SessionDirectory::title(agent); };
    m_controller.showInDetail = [this](TerminalSessionController* session) { showInDetail(session); };
    m_controller.bringForward = [this] { bringForward(); };
    m_controller.sidebarAllowsFocus = [this] { return sidebarAllowsFocus(); };
    m_controller.changed = [this] { mirrorController(); };
    m_controller.openRow = [model = m_model](const AgentRecord& agent) {
        if (model) {
            model->open(agent, model->activeProfile(), std::nullopt);
        }
    };
    m_state.choose = [this](const SessionDirectory::Row& row, bool byKeyboard) {
        m_controller.choose(row.agent, byKeyboard);
    };
    m_state.chooseHost = [this](const QString& id) {
        for (const auto& host : m_state.hosts) {
            if (host.id == id) {
                if (m_model) {
                    m_model->selectProfile(host.profileID);
                }
                return;
            }
        }
    };
    m_state.refresh = [this] {
        if (m_model) {
            m_model->refresh();
        }
    };
    m_state.newSession = [this] {
        if (m_model) {
            ControlCenterView::openNewSession(*m_model, this);
        }
    };

    const auto updateAgents = [this] {
        auto groups = SessionDirectory::groups(m_model->agents());
        if (groups != m_state.groups) {
            m_state.groups = std::move(groups);
            QList<AgentRecord> rows;
            for (const auto& row : m_state.rows()) {
                rows.append(row.agent);
            }
            m_controller.setRows(rows);
            emit m_state.changed();
        }
    };
    const auto updateState = [this] {
        if (m_state.listState != m_model->state()) {
            m_state.listState = m_model->state();
            emit m_state.changed();
        }
    };
    const auto updateActiveProfile = [this] {
        const auto& id = m_model->activeProfileID();
        m_state.activeHostID = id ? UUIDText::string(*id) : QStringLiteral("local");
        m_controller.setActiveProfile(id);
    };
    connect(m_model, &ControlCenterModel::agentsChanged, this, updateAgents);
    connect(m_model, &ControlCenterModel::stateChanged, this, updateState);
    connect(m_model, &ControlCenterModel::profilesChanged, this, &SessionNavigatorWindow::updateHosts);
    connect(m_model, &ControlCenterModel::activeProfileIDChanged, this, updateActiveProfile);
    updateAgents();
    updateState();
    updateHosts();
    updateActiveProfile();
}

void SessionNavigatorWindow::updateHosts() {
    QList<SessionNavigatorState::Host> hosts{{QStringLiteral("local"), std::nullopt, QStringLiteral("本机")}};
    const auto& profiles = m_model->profiles();
    for (const auto& profile : profiles) {
        hosts.append({UUIDText::string(profile.profileID), profile.profileID,
                      MacConnectionCatalog::tabTitle(profile, profiles)});
    }
    if (hosts != m_state.hosts) {
        m_state.hosts = hosts;
        emit m_state.changed();
    }
}

void SessionNavigatorWindow::mirrorController() {
    m_state.selectedRowID = m_controller.selectedRowID();
    m_state.placeholder = m_controller.placeholder();
    setWindowTitle(m_controller.title());
    emit m_state.changed();
}

void SessionNavigatorWindow::showInDetail(TerminalSessionController* session) {
    if (m_shownView) {
        // The session stays live and keeps its view; it is only taken out of the pane. Leaving
        // the pane hides it without marking it hidden on purpose, so the next window that takes
        // it in shows it. A view leaving with the keyboard takes the keyboard along: handed on
        // to the next widget it would land in the sidebar, and a session shown next, here or
        // after a round trip through its own window, could no longer take it.
        if (QWidget* focused = focusWidget(); focused && m_shownView->isAncestorOf(focused))
            focused->clearFocus();
        m_detail->layout()->removeWidget(m_shownView);
        m_shownView->setParent(nullptr);
        m_shownView = nullptr;
    }
    m_placeholder->setVisible(session == nullptr);
    if (session && session->view()) {
        m_shownView = session->view();
        static_cast<QGridLayout*>(m_detail->layout())->addWidget(m_shownView, 0, 0);
        m_shownView->show();
    }
}

void SessionNavigatorWindow::bringForward() {
    WindowActivation::bringForward(*this);
}

bool SessionNavigatorWindow::sidebarAllowsFocus() const {
    // The window's own focus widget, not the application's: while this window is inactive, or
    // being activated again, the application's focus is elsewhere or nowhere, yet the sidebar
    // still holds the keys the user will press next.
    const QWidget* focused = focusWidget();
    return !focused || (focused != m_sidebar && !m_sidebar->isAncestorOf(focused));
}

void SessionNavigatorWindow::saveGeometryToDefaults() {
    m_defaults.setValue(defaultsName + QStringLiteral(".frame"),
                        QString::fromLatin1(saveGeometry().toBase64()));
    m_defaults.setValue(defaultsName + QStringLiteral(".split"),
                        QString::fromLatin1(m_splitter->saveState().toBase64()));
}

void SessionNavigatorWindow::closeEvent(QCloseEvent* event) {
    saveGeometryToDefaults();
    m_controller.closeAll();
    QMainWindow::closeEvent(event);
}

void SessionNavigatorWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        if (TerminalSessionController* session = m_controller.visibleSession();
            session && m_controller.allowsFocus(session)) {
            session->focus();
        }
    }
}

void SessionNavigatorWindow::expect(const QString& key, const std::optional<QUuid>& profileID,
                                    const AgentRecord& agent) {
    m_controller.expect(key, profileID, agent);
}

void SessionNavigatorWindow::insert(std::unique_ptr<TerminalSessionController> session) {
    m_controller.insert(std::move(session));
}

bool SessionNavigatorWindow::reveal(const QString& key, const std::optional<ConnectionSettings>& connection,
                                    const std::optional<MacNotificationRoute>& route) {
    return m_controller.reveal(key, connection, route);
}

void SessionNavigatorWindow::fail(const QString& key, const QString& message) {
    m_controller.fail(key, message);
}

void SessionNavigatorWindow::adopt(std::vector<std::unique_ptr<TerminalSessionController>> sessions) {
    m_controller.adopt(std::move(sessions));
}

std::unique_ptr<TerminalSessionController> SessionNavigatorWindow::releaseVisible() {
    auto released = m_controller.releaseVisible();
    close();
    return released;
}

void SessionNavigatorWindow::closeSessions(const QUuid& profileID) {
    m_controller.closeSessions(profileID);
}

const std::vector<std::unique_ptr<TerminalSessionController>>& SessionNavigatorWindow::liveSessions() const {
    return m_controller.liveSessions();
}

void SessionNavigatorWindow::selectNextSession() {
    m_controller.step(1);
}

void SessionNavigatorWindow::selectPreviousSession() {
    m_controller.step(-1);
}

void SessionNavigatorWindow::showTerminalForSession() {
    if (auto* session = m_controller.visibleSession()) {
        session->selectChat(false);
    }
}

void SessionNavigatorWindow::showChatForSession() {
    if (auto* session = m_controller.visibleSession()) {
        session->selectChat(true);
    }
}

void SessionNavigatorWindow::showChangesForSession() {
    if (auto* session = m_controller.visibleSession()) {
        session->openChanges();
    }
}

} // namespace vl
