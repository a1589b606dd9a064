#include "lan/RelayTopologyView.h"

#include "app/ControlCenterModel.h"
#include "platform/Error.h"
#include "platform/Symbols.h"
#include "platform/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

namespace vl {

using Role = RelayTopology::Node::Role;

namespace {

int countRole(const RelayTopology& topology, Role role) {
    return int(std::count_if(topology.nodes.begin(), topology.nodes.end(),
                             [role](const RelayTopology::Node& node) { return node.role == role; }));
}

QList<int> indicesOf(const RelayTopology& topology, Role role) {
    QList<int> indices;
    for (int i = 0; i < topology.nodes.size(); ++i)
        if (topology.nodes[i].role == role)
            indices << i;
    return indices;
}

QFont smallerCaption() {
    QFont font = Theme::font(Theme::TextStyle::caption);
    if (font.pointSizeF() > 0)
        font.setPointSizeF(std::max(7.0, font.pointSizeF() - 1));
    else
        font.setPixelSize(std::max(9, font.pixelSize() - 1));
    return font;
}

QString roleTitle(Role role) {
    switch (role) {
    case Role::relay:
        return QStringLiteral("中转");
    case Role::host:
        return QStringLiteral("电脑");
    case Role::client:
        return QStringLiteral("客户端");
    }
    return {};
}

QString roleSymbol(Role role) {
    switch (role) {
    case Role::relay:
        return QStringLiteral("network");
    case Role::host:
        return QStringLiteral("desktopcomputer");
    case Role::client:
        return QStringLiteral("display");
    }
    return {};
}

// One node drawn as a card. Clickable cards are flat buttons; the others are plain widgets that
// draw the same face.
struct CardFace {
    RelayTopology::Node node;
    bool local = false;
    bool selected = false;

    void paint(QWidget& widget, bool pressed) const {
        QPainter painter(&widget);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette& palette = widget.palette();
        const QColor accent = Theme::color(Theme::Tone::accent, palette);
        const QColor secondary = Theme::color(Theme::Tone::secondary, palette);
        const QRectF box = QRectF(widget.rect()).adjusted(1, 1, -1, -1);
        QPainterPath shape;
        shape.addRoundedRect(box, 8, 8);
        QColor fill = palette.color(QPalette::Base);
        if (local) {
            fill = accent;
            fill.setAlphaF(0.09);
        }
        painter.fillPath(shape, fill);
        if (pressed)
            painter.fillPath(shape, QColor(0, 0, 0, 20));
        QColor outline = local ? accent : secondary;
        if (!local)
            outline.setAlphaF(0.25);
        painter.setPen(QPen(outline, local ? 2 : 1));
        painter.drawPath(shape);

        const QFont small = smallerCaption();
        const QFont caption = Theme::font(Theme::TextStyle::caption);
        const QFontMetrics smallMetrics(small);
        const QFontMetrics captionMetrics(caption);
        const bool showsCount = node.connections >= 2;
        const int rows = showsCount ? 3 : 2;
        const int total = smallMetrics.height() + captionMetrics.height() +
                          (showsCount ? smallMetrics.height() : 0) + 3 * (rows - 1);
        int y = (widget.height() - total) / 2;
        const int inner = widget.width() - 12;

        // Title row: symbol, title, check mark for the selected Host.
        const QColor titleColor = local ? accent : secondary;
        const QString title = local ? QStringLiteral("本机") : roleTitle(node.role);
        const int icon = smallMetrics.height();
        int rowWidth = icon + 4 + smallMetrics.horizontalAdvance(title) + (selected ? 4 + icon : 0);
        int x = (widget.width() - rowWidth) / 2;
        painter.drawPixmap(x, y, Symbols::icon(roleSymbol(node.role), titleColor).pixmap(icon, icon));
        x += icon + 4;
        painter.setFont(small);
        painter.setPen(titleColor);
        painter.drawText(QRect(x, y, smallMetrics.horizontalAdvance(title) + 1, icon),
                         Qt::AlignLeft | Qt::AlignVCenter, title);
        x += smallMetrics.horizontalAdvance(title) + 4;
        if (selected)
            painter.drawPixmap(
                x, y, Symbols::icon(QStringLiteral("checkmark.circle.fill"), titleColor).pixmap(icon, icon));
        y += smallMetrics.height() + 3;

        painter.setFont(caption);
        painter.setPen(palette.color(QPalette::WindowText));
        painter.drawText(QRect(6, y, inner, captionMetrics.height()), Qt::AlignCenter,
                         captionMetrics.elidedText(node.name, Qt::ElideMiddle, inner));
        y += captionMetrics.height() + 3;

        if (showsCount) {
            painter.setFont(small);
            painter.setPen(secondary);
            painter.drawText(QRect(6, y, inner, smallMetrics.height()), Qt::AlignCenter,
                             QString::number(node.connections) + QStringLiteral(" 条连接"));
        }
    }

    QString accessibleName(bool clickable) const {
        const QString prefix = local ? QStringLiteral("本机，") : QString();
        if (clickable)
            return prefix + node.name + QStringLiteral("，电脑");
        const QString kind = node.role == Role::relay ? QStringLiteral("中转机") : roleTitle(node.role);
        return prefix + node.name + QStringLiteral("，") + kind;
    }
};

class CardButton : public QPushButton {
public:
    CardButton(CardFace face, QWidget* parent) : QPushButton(parent), m_face(std::move(face)) {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setToolTip(
            Theme::plainToolTip(QStringLiteral("查看 ") + m_face.node.name + QStringLiteral(" 的会话")));
        setAccessibleName(m_face.accessibleName(true));
    }

protected:
    void paintEvent(QPaintEvent*) override { m_face.paint(*this, isDown()); }

private:
    CardFace m_face;
};

class CardLabel : public QWidget {
public:
    CardLabel(CardFace face, QWidget* parent) : QWidget(parent), m_face(std::move(face)) {
        setAccessibleName(m_face.accessibleName(false));
    }

protected:
    void paintEvent(QPaintEvent*) override { m_face.paint(*this, false); }

private:
    CardFace m_face;
};

} // namespace

// ---- geometry ----

double RelayTopologyLayout::diagramHeight(const RelayTopology& topology, bool expanded) {
    const int m = std::max(countRole(topology, Role::host), countRole(topology, Role::client));
    const int cap = expanded ? expandedRows : collapsedRows;
    return m == 0 ? rowPitch : rowPitch * std::min(m, cap);
}

bool RelayTopologyLayout::isLocal(const RelayTopology& topology, const RelayTopology::Node& node,
                                  const std::optional<QString>& localHostID) {
    if (node.id == topology.selfNodeId)
        return true;
    return node.role == Role::host && node.hostId && localHostID && *node.hostId == *localHostID;
}

bool RelayTopologyLayout::isSelected(const RelayTopology& topology, const RelayTopology::Node& node) {
    return node.hostId && topology.selectedHostId && *node.hostId == *topology.selectedHostId;
}

bool RelayTopologyLayout::isPath(const RelayTopology& topology, const RelayTopology::Node& node,
                                 const std::optional<QString>& localHostID) {
    return isLocal(topology, node, localHostID) || node.id == topology.relayId ||
           (node.role == Role::host && isSelected(topology, node));
}

bool RelayTopologyLayout::hasExpandControl(const RelayTopology& topology) {
    return countRole(topology, Role::host) >= expandThreshold ||
           countRole(topology, Role::client) >= expandThreshold;
}

RelayTopologyLayout RelayTopologyLayout::make(const RelayTopology& topology,
                                              const std::optional<QString>& localHostID, double width,
                                              bool expanded) {
    RelayTopologyLayout layout;
    const double W = width;
    const double H = diagramHeight(topology, expanded);
    const double c = std::max((W - sideMargins) / 3, minimumColumnWidth);
    const int cap = expanded ? expandedRows : collapsedRows;
    layout.width = W;
    layout.height = H;
    layout.columnWidth = c;
    for (int i = 0; i < topology.nodes.size(); ++i)
        if (topology.nodes[i].role == Role::relay) {
            layout.relay = Card{i, QPointF(W / 2, H / 2)};
            break;
        }
    const QList<int> clients = indicesOf(topology, Role::client).mid(0, cap);
    const QList<int> hosts = indicesOf(topology, Role::host).mid(0, cap);
    // Each column spreads its cards over the full height, every card in the middle of an equal
    // share of it. A share is never less than a row pitch (H holds a pitch for every row of the
    // fullest column), so the cards of a column never touch.
    const auto rowCenter = [H](int i, qsizetype n) { return H * (2 * i + 1) / (2 * double(n)); };
    for (int i = 0; i < clients.size(); ++i)
        layout.clients << Card{clients[i], QPointF(c / 2, rowCenter(i, clients.size()))};
    for (int i = 0; i < hosts.size(); ++i)
        layout.hosts << Card{hosts[i], QPointF(W - c / 2, rowCenter(i, hosts.size()))};

    const auto line = [&](const Card& card, double startX, double endX) {
        const double y = card.center.y();
        const double middle = (startX + endX) / 2;
        layout.lines << Line{card.node,
                             QPointF(startX, y),
                             QPointF(middle, y),
                             QPointF(middle, H / 2),
                             QPointF(endX, H / 2),
                             isPath(topology, topology.nodes[card.node], localHostID)};
    };
    for (const Card& card : std::as_const(layout.clients))
        line(card, c, W / 2 - c / 2);
    for (const Card& card : std::as_const(layout.hosts))
        line(card, W - c, W / 2 + c / 2);
    return layout;
}

// ---- the drawing area ----

class RelayTopologyView::Diagram : public QWidget {
public:
    explicit Diagram(RelayTopologyView& owner) : QWidget(&owner), m_owner(owner) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Narrower, the side cards would slide under the relay card.
        setMinimumWidth(int(RelayTopologyLayout::minimumWidth));
    }

    QList<QWidget*> cards;
    QList<int> cardNodes;

    RelayTopologyLayout layout() const {
        return RelayTopologyLayout::make(m_owner.m_topology, m_owner.m_localHostID, width(),
                                         m_owner.m_expanded);
    }

    void place() {
        const RelayTopologyLayout geometry = layout();
        QList<RelayTopologyLayout::Card> all;
        if (geometry.relay)
            all << *geometry.relay;
        all << geometry.clients << geometry.hosts;
        for (int i = 0; i < cards.size() && i < all.size(); ++i) {
            const QPointF& center = all[i].center;
            cards[i]->setGeometry(QRectF(center.x() - geometry.columnWidth / 2,
                                         center.y() - RelayTopologyLayout::cardHeight / 2,
                                         geometry.columnWidth, RelayTopologyLayout::cardHeight)
                                      .toRect());
        }
    }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor accent = Theme::color(Theme::Tone::accent, palette());
        QColor faint = Theme::color(Theme::Tone::secondary, palette());
        faint.setAlphaF(0.35);
        for (const RelayTopologyLayout::Line& line : layout().lines) {
            QPainterPath path(line.start);
            path.cubicTo(line.control1, line.control2, line.end);
            painter.setPen(QPen(line.path ? accent : faint, line.path ? 2 : 1));
            painter.drawPath(path);
        }
    }

private:
    RelayTopologyView& m_owner;
};

RelayTopologyView::RelayTopologyView(RelayTopology topology, std::optional<QString> localHostID,
                                     std::function<void(const QString&)> onSelectHost, QWidget* parent)
    : QWidget(parent), m_topology(std::move(topology)), m_localHostID(std::move(localHostID)),
      m_onSelectHost(std::move(onSelectHost)) {
    setObjectName(QStringLiteral("relay-topology"));
    setAccessibleName(QStringLiteral("relay-topology"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    const int hosts = countRole(m_topology, Role::host);
    const int clients = countRole(m_topology, Role::client);
    layout->addWidget(Theme::label(QString::number(hosts) + QStringLiteral(" 台电脑 · ") +
                                       QString::number(clients) + QStringLiteral(" 个客户端"),
                                   Theme::TextStyle::caption, Theme::Tone::secondary, this));
    m_diagram = new Diagram(*this);
    layout->addWidget(m_diagram);
    if (hosts == 0 && clients == 0)
        layout->addWidget(Theme::label(QStringLiteral("中转正在运行，等待电脑或客户端接入。"),
                                       Theme::TextStyle::body, Theme::Tone::secondary, this));
    m_expand = new QPushButton(this);
    m_expand->setFlat(true);
    m_expand->setFont(Theme::font(Theme::TextStyle::caption));
    m_expand->setVisible(RelayTopologyLayout::hasExpandControl(m_topology));
    connect(m_expand, &QPushButton::clicked, this, [this] { setExpanded(!m_expanded); });
    layout->addWidget(m_expand, 0, Qt::AlignLeft);
    if (m_topology.truncated)
        layout->addWidget(Theme::label(QStringLiteral("连接较多，已优先显示本机与当前目标；部分设备未展开。"),
                                       Theme::TextStyle::caption, Theme::Tone::secondary, this));
    layout->addWidget(Theme::label(QStringLiteral("本机以蓝色描边标记，蓝线表示当前连接路径。"),
                                   Theme::TextStyle::caption, Theme::Tone::secondary, this));
    layout->addStretch(1);
    rebuildCards();
}

void RelayTopologyView::setExpanded(bool expanded) {
    m_expanded = expanded;
    rebuildCards();
    emit expandedChanged(expanded);
}

QWidget* RelayTopologyView::diagram() const {
    return m_diagram;
}

RelayTopologyLayout RelayTopologyView::currentLayout() const {
    return m_diagram->layout();
}

QList<QWidget*> RelayTopologyView::cards() const {
    return m_diagram->cards;
}

void RelayTopologyView::rebuildCards() {
    m_expand->setText(m_expanded ? QStringLiteral("收起设备") : QStringLiteral("显示所有设备"));
    qDeleteAll(m_diagram->cards);
    m_diagram->cards.clear();
    const RelayTopologyLayout geometry = m_diagram->layout();
    QList<int> shown;
    if (geometry.relay)
        shown << geometry.relay->node;
    for (const auto& card : geometry.clients)
        shown << card.node;
    for (const auto& card : geometry.hosts)
        shown << card.node;
    for (int index : std::as_const(shown)) {
        const RelayTopology::Node& node = m_topology.nodes[index];
        CardFace face{node, RelayTopologyLayout::isLocal(m_topology, node, m_localHostID),
                      RelayTopologyLayout::isSelected(m_topology, node)};
        QWidget* card;
        if (node.hostId && m_onSelectHost) {
            auto* button = new CardButton(std::move(face), m_diagram);
            const QString hostID = *node.hostId;
            connect(button, &QPushButton::clicked, this, [this, hostID] {
                // The handler may replace this view; keep it alive for the call.
                const auto handler = m_onSelectHost;
                handler(hostID);
            });
            card = button;
        } else {
            card = new CardLabel(std::move(face), m_diagram);
        }
        card->show();
        m_diagram->cards << card;
    }
    m_diagram->setFixedHeight(int(RelayTopologyLayout::diagramHeight(m_topology, m_expanded)));
    m_diagram->place();
    m_diagram->update();
}

// ---- the active connection's section ----

ConnectionTopologyView::ConnectionTopologyView(ControlCenterModel& model, QWidget* parent)
    : ConnectionTopologyView(Source{[&model] { return model.topology(); },
                                    [&model] { return model.activeProfile(); },
                                    [&model] { return model.phoneHubStatus(); },
                                    [&model](const QString& hostID, const ConnectionSettings& base,
                                             const std::optional<RelayTopology>& topology) {
                                        model.connectTopologyHost(hostID, base, topology);
                                    }},
                             parent) {
    for (auto signal : {&ControlCenterModel::topologyChanged, &ControlCenterModel::activeProfileIDChanged,
                        &ControlCenterModel::profilesChanged, &ControlCenterModel::phoneHubStatusChanged})
        connect(&model, signal, this, &ConnectionTopologyView::refresh);
}

ConnectionTopologyView::ConnectionTopologyView(Source source, QWidget* parent)
    : QWidget(parent), m_source(std::move(source)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setMaximumHeight(460);
    layout->addWidget(m_scroll);

    m_placeholder = new QWidget(this);
    auto* placeholder = new QVBoxLayout(m_placeholder);
    placeholder->setContentsMargins(0, 0, 0, 0);
    placeholder->setSpacing(10);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    m_placeholderIcon = new QLabel(m_placeholder);
    m_placeholderTitle = Theme::label(QString(), Theme::TextStyle::body, Theme::Tone::primary, m_placeholder);
    titleRow->addWidget(m_placeholderIcon);
    titleRow->addWidget(m_placeholderTitle, 1);
    placeholder->addLayout(titleRow);
    m_placeholderText =
        Theme::label(QString(), Theme::TextStyle::body, Theme::Tone::secondary, m_placeholder);
    placeholder->addWidget(m_placeholderText);
    layout->addWidget(m_placeholder);

    m_errorLabel = Theme::label(QString(), Theme::TextStyle::caption, Theme::Tone::red, this);
    m_errorLabel->setObjectName(QStringLiteral("topology-error"));
    layout->addWidget(m_errorLabel);
    layout->addStretch(1);
    refresh();
}

void ConnectionTopologyView::refresh() {
    const std::optional<RelayTopology> topology = m_source.topology();
    if (topology) {
        m_state = State::diagram;
        // The same map keeps its view, so the expansion and a pressed card survive a redraw.
        if (!m_view || !(m_view->topology() == *topology)) {
            // A newer map keeps the rows the user expanded; the section's identity is unchanged.
            const bool expanded = m_view && m_view->expanded();
            m_view = new RelayTopologyView(*topology, std::nullopt,
                                           [this](const QString& hostID) { selectHost(hostID); });
            m_view->setExpanded(expanded);
            QWidget* old = m_scroll->takeWidget();
            m_scroll->setWidget(m_view);
            if (old)
                old->deleteLater();
            connect(m_view, &RelayTopologyView::expandedChanged, this,
                    &ConnectionTopologyView::fitScrollArea);
            fitScrollArea();
        }
    } else {
        m_state = m_source.activeProfile() ? State::waiting : State::notConnected;
        if (QWidget* old = m_scroll->takeWidget())
            old->deleteLater();
        m_view = nullptr;
        const int size = m_placeholderTitle->fontMetrics().height();
        if (m_state == State::notConnected) {
            m_placeholderIcon->setPixmap(Symbols::icon(QStringLiteral("desktopcomputer")).pixmap(size, size));
            m_placeholderTitle->setText(QStringLiteral("本机 · 尚未连接中转"));
            m_placeholderText->setText(
                QStringLiteral("在「内网服务」配置共享或中转；连接远端后，这里会显示本机在网络中的位置。"));
        } else {
            m_placeholderIcon->setPixmap(Symbols::icon(QStringLiteral("network")).pixmap(size, size));
            m_placeholderTitle->setText(m_source.status());
            m_placeholderText->setText(
                QStringLiteral("尚未收到拓扑。连接断开时会清除旧图；旧版中转需要升级才能显示。"));
        }
    }
    m_scroll->setVisible(m_state == State::diagram);
    m_placeholder->setVisible(m_state != State::diagram);
    m_errorLabel->setText(m_error.value_or(QString()));
    m_errorLabel->setVisible(m_error.has_value());
}

void ConnectionTopologyView::fitScrollArea() {
    if (m_view)
        m_scroll->setFixedHeight(std::min(m_view->sizeHint().height(), 460));
}

void ConnectionTopologyView::selectHost(const QString& hostID) {
    const std::optional<ConnectionSettings> profile = m_source.activeProfile();
    if (!profile)
        return;
    try {
        m_source.connectHost(hostID, *profile, m_source.topology());
        m_error.reset();
    } catch (...) {
        m_error = Error::describe(std::current_exception());
    }
    refresh();
}

} // namespace vl
