#include "lan/RelayTopologyView.h"

#include "LANTestSupport.h"
#include "platform/Error.h"

#include "Support/Snapshot.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <gtest/gtest.h>

using namespace vl;
using namespace vl::test;
using Role = RelayTopology::Node::Role;

namespace {

RelayTopology::Node node(const QString& id, Role role, std::optional<QString> hostId = std::nullopt,
                         qint64 connections = 1) {
    return {id, role, id + QStringLiteral(" name"), std::move(hostId), connections};
}

// A relay with `hosts` Hosts (host ids H1...) and `clients` clients; this connection is client 0
// when there is one.
RelayTopology star(int hosts, int clients) {
    RelayTopology topology;
    topology.relayId = QStringLiteral("relay");
    topology.nodes << node(QStringLiteral("relay"), Role::relay);
    for (int i = 0; i < hosts; ++i)
        topology.nodes << node(QStringLiteral("host-%1").arg(i), Role::host,
                               QStringLiteral("H%1").arg(i + 1));
    for (int i = 0; i < clients; ++i)
        topology.nodes << node(QStringLiteral("client-%1").arg(i), Role::client);
    topology.selfNodeId = clients > 0 ? QStringLiteral("client-0") : QStringLiteral("relay");
    return topology;
}

void savePNG(QWidget& widget, const char* name) {
    QCoreApplication::processEvents();
    const QString folder = qEnvironmentVariable("VL_PNG_DIR");
    if (!folder.isEmpty())
        widget.grab().save(QStringLiteral("%1/%2.png").arg(folder, QString::fromLatin1(name)));
}

QStringList texts(QWidget& widget) {
    QStringList all;
    for (QLabel* label : widget.findChildren<QLabel*>())
        if (label->isVisibleTo(&widget))
            all << label->text();
    return all;
}

} // namespace

TEST(RelayTopologyLayout, ThreeHostsAndOneClientInSixHundredPoints) {
    const auto layout = RelayTopologyLayout::make(star(3, 1), std::nullopt, 600, false);
    EXPECT_NEAR(layout.columnWidth, 182.67, 0.01);
    EXPECT_EQ(layout.height, 222);
    ASSERT_TRUE(layout.relay);
    EXPECT_EQ(layout.relay->center, QPointF(300, 111));
    ASSERT_EQ(layout.clients.size(), 1);
    EXPECT_EQ(layout.clients[0].center.y(), 111);
    ASSERT_EQ(layout.hosts.size(), 3);
    EXPECT_EQ(layout.hosts[0].center.y(), 37);
    EXPECT_EQ(layout.hosts[1].center.y(), 111);
    EXPECT_EQ(layout.hosts[2].center.y(), 185);
    EXPECT_NEAR(layout.hosts[0].center.x(), 600 - 182.67 / 2, 0.01);

    ASSERT_EQ(layout.lines.size(), 4); // the client's first
    const auto& client = layout.lines[0];
    EXPECT_NEAR(client.start.x(), 182.67, 0.01);
    EXPECT_NEAR(client.end.x(), 208.67, 0.01);
    EXPECT_EQ(client.end.y(), 111);
    EXPECT_NEAR(client.control1.x(), (182.67 + 208.67) / 2, 0.01);
    EXPECT_EQ(client.control1.x(), client.control2.x());
    EXPECT_EQ(client.control1.y(), client.start.y());
    EXPECT_EQ(client.control2.y(), 111);
    EXPECT_TRUE(client.path); // this connection's own client
    const auto& host = layout.lines[1];
    EXPECT_NEAR(host.start.x(), 600 - 182.67, 0.01);
    EXPECT_NEAR(host.end.x(), 300 + 182.67 / 2, 0.01);
    EXPECT_FALSE(host.path);
}

TEST(RelayTopologyLayout, NarrowWidthsKeepTheMinimumColumn) {
    const auto at300 = RelayTopologyLayout::make(star(1, 1), std::nullopt, 300, false);
    EXPECT_EQ(at300.columnWidth, 88);
    // Left column ends at 88, relay card starts at 150 - 44 = 106: 18 points apart.
    EXPECT_EQ(at300.relay->center.x() - 44 - 88, 18);
    EXPECT_EQ(300 - 88 - (at300.relay->center.x() + 44), 18);
    // From 316 points up the gaps are 26.
    const auto at316 = RelayTopologyLayout::make(star(1, 1), std::nullopt, 316, false);
    EXPECT_EQ(at316.columnWidth, 88);
    EXPECT_EQ(at316.relay->center.x() - 44 - 88, 26);

    // The drawing area never gets narrower than three columns and two small gaps, however
    // narrow its container.
    RelayTopologyView view(star(1, 1), std::nullopt, nullptr);
    view.resize(200, 300);
    view.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(view.diagram()->width(), 280);
    const QList<QWidget*> cards = view.cards();
    ASSERT_EQ(cards.size(), 3);
    EXPECT_FALSE(cards[0]->geometry().intersects(cards[1]->geometry()));
    EXPECT_FALSE(cards[0]->geometry().intersects(cards[2]->geometry()));
}

namespace {

// Every card the layout places, as a rectangle.
QList<QRectF> cardRects(const RelayTopologyLayout& layout) {
    QList<RelayTopologyLayout::Card> cards = layout.clients + layout.hosts;
    if (layout.relay)
        cards << *layout.relay;
    QList<QRectF> rects;
    for (const RelayTopologyLayout::Card& card : cards)
        rects << QRectF(card.center.x() - layout.columnWidth / 2,
                        card.center.y() - RelayTopologyLayout::cardHeight / 2, layout.columnWidth,
                        RelayTopologyLayout::cardHeight);
    return rects;
}

} // namespace

TEST(RelayTopologyLayout, CardsNeverOverlap) {
    // 0 to 7 relays, Hosts and clients, collapsed and expanded, at the narrowest width the drawing
    // area takes and at the width of the main window's popover.
    for (int relays = 0; relays <= 7; ++relays)
        for (int hosts = 0; hosts <= 7; ++hosts)
            for (int clients = 0; clients <= 7; ++clients)
                for (const double width : {RelayTopologyLayout::minimumWidth, 560.0})
                    for (const bool expanded : {false, true}) {
                        RelayTopology topology = star(hosts, clients);
                        if (relays == 0)
                            topology.nodes.removeFirst();
                        for (int extra = 1; extra < relays; ++extra)
                            topology.nodes << node(QStringLiteral("relay-%1").arg(extra), Role::relay);
                        const auto layout =
                            RelayTopologyLayout::make(topology, std::nullopt, width, expanded);
                        const QList<QRectF> rects = cardRects(layout);
                        for (int a = 0; a < rects.size(); ++a) {
                            EXPECT_GE(rects[a].left(), 0);
                            EXPECT_LE(rects[a].right(), width);
                            EXPECT_GE(rects[a].top(), 0);
                            EXPECT_LE(rects[a].bottom(), layout.height);
                            for (int b = a + 1; b < rects.size(); ++b)
                                ASSERT_FALSE(rects[a].intersects(rects[b]))
                                    << relays << " relays, " << hosts << " Hosts, " << clients
                                    << " clients, width " << width << (expanded ? ", expanded" : "");
                        }
                    }
}

TEST(RelayTopologyView, TwoClientsLeaveThisComputerUncovered) {
    // The main window's popover: this connection is the first of two clients.
    vltest::inLightAndDark([](const QString& suffix) {
        RelayTopology topology = star(1, 2);
        topology.selectedHostId = QStringLiteral("H1");
        RelayTopologyView view(topology, std::nullopt, [](const QString&) {});
        view.resize(560, 300);
        view.show();
        QCoreApplication::processEvents();
        const QList<QWidget*> cards = view.cards();
        ASSERT_EQ(cards.size(), 4);
        EXPECT_EQ(cards[1]->accessibleName(), QStringLiteral("本机，client-0 name，客户端"));
        for (int a = 0; a < cards.size(); ++a)
            for (int b = a + 1; b < cards.size(); ++b)
                EXPECT_FALSE(cards[a]->geometry().intersects(cards[b]->geometry())) << a << " " << b;
        vltest::saveSnapshot(view, "topology-two-clients" + suffix);
        RelayTopologyView busy(star(7, 5), std::nullopt, [](const QString&) {});
        busy.resize(560, 600);
        busy.show();
        QCoreApplication::processEvents();
        vltest::saveSnapshot(busy, "topology-seven-hosts-five-clients" + suffix);
    });
}

TEST(RelayTopologyLayout, HeightFollowsTheLongerColumnAndItsCap) {
    struct Case {
        int hosts, clients;
        bool expanded;
        double height;
        qsizetype shownHosts;
    };
    for (const Case& c :
         {Case{0, 0, false, 74, 0}, Case{6, 0, false, 444, 6}, Case{7, 0, false, 444, 6},
          Case{7, 0, true, 518, 7}, Case{2, 9, false, 444, 2}, Case{130, 0, true, 74 * 128, 128}}) {
        const auto layout =
            RelayTopologyLayout::make(star(c.hosts, c.clients), std::nullopt, 600, c.expanded);
        EXPECT_EQ(layout.height, c.height) << c.hosts << " " << c.clients;
        EXPECT_EQ(layout.hosts.size(), c.shownHosts) << c.hosts << " " << c.clients;
        EXPECT_EQ(RelayTopologyLayout::hasExpandControl(star(c.hosts, c.clients)),
                  c.hosts >= 7 || c.clients >= 7);
    }
}

TEST(RelayTopologyLayout, LocalAndPathNodes) {
    RelayTopology topology = star(3, 0);
    topology.nodes << node(QStringLiteral("stray"), Role::host); // a Host without a host id
    const auto& nodes = topology.nodes;
    // No Host is selected: a Host without a host id is not on the path either.
    EXPECT_FALSE(RelayTopologyLayout::isPath(topology, nodes[4], std::nullopt));
    EXPECT_FALSE(RelayTopologyLayout::isSelected(topology, nodes[4]));
    EXPECT_TRUE(RelayTopologyLayout::isPath(topology, nodes[0], std::nullopt)); // the relay
    topology.selectedHostId = QStringLiteral("H2");
    EXPECT_TRUE(RelayTopologyLayout::isPath(topology, nodes[2], std::nullopt));
    EXPECT_TRUE(RelayTopologyLayout::isSelected(topology, nodes[2]));
    EXPECT_FALSE(RelayTopologyLayout::isPath(topology, nodes[1], std::nullopt));
    // This computer as a Host is local and on the path although not selected.
    EXPECT_TRUE(RelayTopologyLayout::isLocal(topology, nodes[3], QStringLiteral("H3")));
    EXPECT_TRUE(RelayTopologyLayout::isPath(topology, nodes[3], QStringLiteral("H3")));
    EXPECT_FALSE(RelayTopologyLayout::isLocal(topology, nodes[3], std::nullopt));
    // A client with the same host id is not local by host id.
    RelayTopology withClient = star(0, 2);
    withClient.nodes[2].hostId = QStringLiteral("H3");
    EXPECT_FALSE(RelayTopologyLayout::isLocal(withClient, withClient.nodes[2], QStringLiteral("H3")));
    EXPECT_TRUE(RelayTopologyLayout::isLocal(withClient, withClient.nodes[1], std::nullopt)); // self node
}

TEST(RelayTopologyView, OnlyTheRelayWaitsForDevices) {
    RelayTopologyView view(star(0, 0), std::nullopt, nullptr);
    view.resize(600, 300);
    view.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(view.objectName(), "relay-topology");
    EXPECT_EQ(view.diagram()->height(), 74);
    EXPECT_TRUE(texts(view).contains(QStringLiteral("0 台电脑 · 0 个客户端")));
    EXPECT_TRUE(texts(view).contains(QStringLiteral("中转正在运行，等待电脑或客户端接入。")));
    EXPECT_FALSE(view.expandButton()->isVisibleTo(&view));
    EXPECT_TRUE(view.currentLayout().lines.isEmpty());
    ASSERT_EQ(view.cards().size(), 1);
    EXPECT_EQ(view.cards()[0]->geometry().center().x(), 300);
    // With no clients this connection's own node is the relay itself.
    EXPECT_EQ(view.cards()[0]->accessibleName(), QStringLiteral("本机，relay name，中转机"));
}

TEST(RelayTopologyView, SevenHostsExpandAndCollapse) {
    RelayTopology topology = star(7, 1);
    topology.selectedHostId = QStringLiteral("H2");
    topology.truncated = true;
    topology.nodes[1].connections = 2;
    topology.nodes[2].name = QStringLiteral("一台名字很长很长很长很长很长很长很长很长很长的电脑-尾巴");
    QStringList clicked;
    RelayTopologyView view(topology, QStringLiteral("H4"), [&](const QString& id) { clicked << id; });
    view.resize(600, 700);
    view.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(view.diagram()->height(), 444);
    EXPECT_EQ(view.cards().size(), 1 + 1 + 6);
    EXPECT_TRUE(view.expandButton()->isVisibleTo(&view));
    EXPECT_EQ(view.expandButton()->text(), QStringLiteral("显示所有设备"));
    EXPECT_TRUE(texts(view).contains(QStringLiteral("连接较多，已优先显示本机与当前目标；部分设备未展开。")));
    EXPECT_TRUE(texts(view).contains(QStringLiteral("本机以蓝色描边标记，蓝线表示当前连接路径。")));
    savePNG(view, "topology-seven-collapsed");

    view.expandButton()->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(view.diagram()->height(), 518);
    EXPECT_EQ(view.cards().size(), 1 + 1 + 7);
    EXPECT_EQ(view.currentLayout().lines.size(), 8);
    EXPECT_EQ(view.expandButton()->text(), QStringLiteral("收起设备"));
    savePNG(view, "topology-seven-expanded");

    // Host cards are flat buttons; the local Host is announced as this computer.
    auto* local = qobject_cast<QPushButton*>(view.cards()[2 + 3]);
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->isFlat());
    EXPECT_EQ(local->accessibleName(), QStringLiteral("本机，host-3 name，电脑"));
    EXPECT_EQ(local->toolTip(), QStringLiteral("查看 host-3 name 的会话"));
    local->click();
    EXPECT_EQ(clicked, QStringList{QStringLiteral("H4")});
    // The relay and the client (no host id) are not buttons.
    EXPECT_FALSE(qobject_cast<QPushButton*>(view.cards()[0]));
    EXPECT_FALSE(qobject_cast<QPushButton*>(view.cards()[1]));

    view.expandButton()->click();
    EXPECT_EQ(view.diagram()->height(), 444);
    EXPECT_EQ(view.cards().size(), 8);
}

TEST(RelayTopologyView, ClickableOnlyWithAHandlerAndAHostID) {
    RelayTopology topology = star(1, 2);
    topology.nodes[3].hostId = QStringLiteral("C1"); // a client carrying a host id
    RelayTopologyView without(topology, std::nullopt, nullptr);
    EXPECT_TRUE(without.findChildren<QPushButton*>().size() == 1); // the expand control only
    QStringList clicked;
    RelayTopologyView with(topology, std::nullopt, [&](const QString& id) { clicked << id; });
    with.resize(600, 300);
    auto* client = qobject_cast<QPushButton*>(with.cards()[2]);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->accessibleName(), QStringLiteral("client-1 name，电脑"));
    client->click();
    EXPECT_EQ(clicked, QStringList{QStringLiteral("C1")});
}

TEST(ConnectionTopologyView, ThreeStatesAndARefusedClick) {
    std::optional<RelayTopology> topology;
    std::optional<ConnectionSettings> profile;
    std::optional<QString> refusal;
    QStringList connected;
    ConnectionTopologyView::Source source{[&] { return topology; }, [&] { return profile; },
                                          [] { return QStringLiteral("已连接 · Relay Host"); },
                                          [&](const QString& hostID, const ConnectionSettings& base,
                                              const std::optional<RelayTopology>& shown) {
                                              EXPECT_EQ(base.profileID, profile->profileID);
                                              EXPECT_EQ(shown, topology);
                                              if (refusal)
                                                  throw Error(*refusal);
                                              connected << hostID;
                                          }};
    ConnectionTopologyView view(source);
    view.resize(600, 520);
    view.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(view.state(), ConnectionTopologyView::State::notConnected);
    EXPECT_TRUE(texts(view).contains(QStringLiteral("本机 · 尚未连接中转")));
    savePNG(view, "topology-section-not-connected");

    profile = ConnectionSettings(QUuid::createUuid(), QStringLiteral("ws://192.168.1.5:7400"), QString(),
                                 QStringLiteral("s3cret"), QString(), QString(), std::nullopt);
    view.refresh();
    EXPECT_EQ(view.state(), ConnectionTopologyView::State::waiting);
    EXPECT_TRUE(texts(view).contains(QStringLiteral("已连接 · Relay Host")));
    EXPECT_TRUE(texts(view).contains(
        QStringLiteral("尚未收到拓扑。连接断开时会清除旧图；旧版中转需要升级才能显示。")));

    topology = star(3, 1);
    topology->selectedHostId = QStringLiteral("H1");
    view.refresh();
    EXPECT_EQ(view.state(), ConnectionTopologyView::State::diagram);
    ASSERT_TRUE(view.diagramView());
    EXPECT_LE(view.findChild<QScrollArea*>()->maximumHeight(), 460);
    RelayTopologyView* diagram = view.diagramView();
    view.refresh(); // the same map keeps its view
    EXPECT_EQ(view.diagramView(), diagram);
    // A newer map with more Hosts keeps the rows the user expanded, and the scroll area grows.
    const int smallHeight = view.findChild<QScrollArea*>()->height();
    topology = star(9, 1);
    view.refresh();
    view.diagramView()->expandButton()->click();
    topology->generatedAt = 2;
    view.refresh();
    EXPECT_TRUE(view.diagramView()->expanded());
    EXPECT_EQ(view.findChild<QScrollArea*>()->height(), 460);
    EXPECT_LT(smallHeight, 460);
    topology = star(3, 1);
    topology->selectedHostId = QStringLiteral("H1");
    view.refresh();
    diagram = view.diagramView();

    refusal = QStringLiteral("密钥环写入失败");
    qobject_cast<QPushButton*>(diagram->cards()[2 + 1])->click();
    QCoreApplication::processEvents();
    auto* error = view.findChild<QLabel*>(QStringLiteral("topology-error"));
    EXPECT_EQ(view.error(), refusal);
    EXPECT_TRUE(error->isVisibleTo(&view));
    EXPECT_EQ(error->text(), *refusal);
    savePNG(view, "topology-section-refused");
    // The red line stays across redraws and display states until a click succeeds.
    topology.reset();
    view.refresh();
    EXPECT_EQ(error->text(), *refusal);
    topology = star(3, 1);
    view.refresh();
    refusal.reset();
    qobject_cast<QPushButton*>(view.diagramView()->cards()[2])->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(connected, QStringList{QStringLiteral("H1")});
    EXPECT_FALSE(view.error());
    EXPECT_FALSE(error->isVisibleTo(&view));

    // Without an active profile a click does nothing.
    profile.reset();
    view.selectHost(QStringLiteral("H2"));
    EXPECT_EQ(connected.size(), 1);
}
