#include "lan/LANSettingsView.h"

#include "LANTestSupport.h"
#include "lan/RelayTopologyView.h"
#include "platform/DisclosureGroup.h"
#include "platform/UserDefaults.h"

#include "Support/Printers.h"
#include "Support/Snapshot.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace vl;
using namespace vl::test;
using Phase = MacLANService::Phase;

namespace {

class LANPageFixture : public ::testing::Test {
protected:
    FakeRuntime runtime;
    QTemporaryDir folder;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<MacLANServices> services;

    void SetUp() override { defaults = std::make_unique<UserDefaults>(folder.path() + "/defaults.ini"); }
    std::unique_ptr<LANSettingsView> page() {
        if (!services)
            services = std::make_unique<MacLANServices>(runtime.path(), folder.path() + "/LAN");
        for (MacLANService* service : {&services->relay(), &services->sharing()}) {
            service->recorder = [](const QString&, const AppDiagnostics::Fields&) {};
            service->stopGrace = std::chrono::milliseconds(100);
        }
        auto view = std::make_unique<LANSettingsView>(*services, nullptr, nullptr, defaults.get());
        view->resize(640, 1100);
        view->show();
        return view;
    }
    template <typename T> static T* find(QWidget& page, const char* name) {
        return page.findChild<T*>(QString::fromLatin1(name));
    }
    // Renders the page into VL_PNG_DIR when that is set, for looking at it.
    static void save(QWidget& page, const char* name) {
        QCoreApplication::processEvents();
        const QString folder = qEnvironmentVariable("VL_PNG_DIR");
        if (folder.isEmpty())
            return;
        page.grab().save(QStringLiteral("%1/%2.png").arg(folder, QString::fromLatin1(name)));
    }
    void feed(MacLANService& service, const QJsonObject& event) {
        service.consume(json(event) + "\n", service.generation());
    }
    void stopAll() {
        services->stopForTermination();
        ASSERT_TRUE(waitUntil([this] {
            return services->relay().phase() == Phase::stopped &&
                   services->sharing().phase() == Phase::stopped;
        }));
    }
};

} // namespace

TEST(LANSettingsView, PortReadsOnlyWholeDecimalText) {
    for (const auto& [text, value] : QList<std::pair<QString, int>>{
             {"7400", 7400}, {"+7401", 7401}, {"7400a", 0}, {" 7400", 0}, {"", 0}, {"99999999999", 0}})
        EXPECT_EQ(LANSettingsView::portValue(text), value) << text.toStdString();
}

TEST_F(LANPageFixture, ValidationKeepsTheSwitchesOff) {
    const auto view = page();
    auto* port = view->findChildren<QLineEdit*>().at(3); // remote address, port, password, then listen port
    auto* address = find<QComboBox>(*view, "lan-local-address");
    address->addItem("192.168.1.20", "192.168.1.20");
    address->setCurrentIndex(address->count() - 1);
    port->setText("7400a");
    EXPECT_EQ(view->relayValidation(), QStringLiteral("端口须为 1024–65535。"));
    EXPECT_FALSE(find<QCheckBox>(*view, "lan-relay-enabled")->isEnabled());
    port->setText("7400");
    view->findChildren<QLineEdit*>().at(4)->setText(QString(257, 'p'));
    EXPECT_EQ(view->relayValidation(), QStringLiteral("密码最多 256 个字符。"));
    EXPECT_EQ(view->sharingValidation(), QStringLiteral("先开启下方的本机中转服务，或选择另一台中转机。"));
    EXPECT_FALSE(find<QCheckBox>(*view, "lan-sharing-enabled")->isEnabled());
    find<QComboBox>(*view, "lan-sharing-route")->setCurrentIndex(1);
    find<QLineEdit>(*view, "lan-remote-address")->setText("ws://192.168.1.20");
    EXPECT_EQ(view->sharingValidation(), QStringLiteral("填写中转机 IP 或主机名，不含 ws:// 和端口。"));
    find<QLineEdit>(*view, "lan-remote-address")->setText("relay-1.local");
    EXPECT_EQ(view->sharingValidation(), QStringLiteral("请输入中转机的连接密码。"));
    save(*view, "lan-page-validation");
}

TEST_F(LANPageFixture, SavedRelayIsShownAndRunningStateFollows) {
    LANServicesConfiguration saved;
    saved.relay = LANEndpointConfiguration{"10.9.9.9", 7401, "", true};
    QDir().mkpath(folder.path() + "/LAN");
    QFile file(folder.path() + "/LAN/services.json");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(saved.encoded());
    file.close();
    const auto view = page();
    save(*view, "lan-page-stopped");
    auto* address = find<QComboBox>(*view, "lan-local-address");
    EXPECT_EQ(address->currentData().toString(), "10.9.9.9");
    EXPECT_EQ(address->itemData(1).toString(), "10.9.9.9");
    EXPECT_EQ(view->relayInput().port, 7401);

    services->startRelay(view->relayInput());
    feed(services->relay(), {{"event", "ready"}, {"pairing", pairingLink()}, {"hostId", "H1"}});
    feed(services->relay(), {{"event", "topology"}, {"topology", topologyJSON(7, 2)}});
    EXPECT_EQ(view->findChildren<QLineEdit*>().at(4)->text(), "s3cret");
    EXPECT_EQ(find<QLabel>(*view, "lan-relay-status")->text(),
              QStringLiteral("中转运行中 · 7 台电脑 · 2 个客户端"));
    // The topology group starts collapsed; opened, its host click without a model to connect
    // through shows the page's red line.
    QCoreApplication::processEvents(); // the new group is shown
    auto* topologyGroup = find<DisclosureGroup>(*view, "lan-topology-group");
    ASSERT_TRUE(topologyGroup);
    EXPECT_FALSE(topologyGroup->isExpanded());
    topologyGroup->header()->click();
    EXPECT_TRUE(topologyGroup->findChild<RelayTopologyView*>()->isVisibleTo(view.get()));
    QPushButton* host = nullptr;
    for (QPushButton* button : view->findChildren<QPushButton*>())
        if (button->isFlat() && button->accessibleName() == QStringLiteral("电脑 2，电脑"))
            host = button;
    ASSERT_TRUE(host);
    host->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(find<QLabel>(*view, "lan-error")->text().startsWith(QStringLiteral("保存连接失败：")));
    services->stopSharing();
    save(*view, "lan-page-running");
    stopAll();
}

// A relay child that ignores SIGTERM: switched off, it is killed after the grace period and the
// switch can be used again, for every child and not only the first one.
TEST_F(LANPageFixture, RelaySwitchEndsEveryChildThatIgnoresTermination) {
    runtime.write("ignore-term", "");
    runtime.events({json({{"event", "ready"}, {"pairing", pairingLink()}, {"hostId", "H1"}})});
    const auto view = page();
    auto* address = find<QComboBox>(*view, "lan-local-address");
    address->addItem("192.168.1.20", "192.168.1.20");
    address->setCurrentIndex(address->count() - 1);
    auto* relaySwitch = find<QCheckBox>(*view, "lan-relay-enabled");
    for (int child = 1; child <= 2; ++child) {
        SCOPED_TRACE(child);
        ASSERT_TRUE(relaySwitch->isEnabled());
        QTest::keyClick(relaySwitch, Qt::Key_Space);
        ASSERT_TRUE(waitUntil([this] { return services->relay().phase() == Phase::ready; }));
        ASSERT_TRUE(runtime.trapped());
        QTest::keyClick(relaySwitch, Qt::Key_Space);
        EXPECT_EQ(services->relay().phase(), Phase::stopping);
        EXPECT_FALSE(relaySwitch->isEnabled());
        if (child == 2)
            save(*view, "lan-page-relay-stopping");
        ASSERT_TRUE(waitUntil([&] { return relaySwitch->isEnabled(); }));
        EXPECT_FALSE(relaySwitch->isChecked());
        EXPECT_EQ(services->relay().phase(), Phase::stopped);
        EXPECT_EQ(find<QLabel>(*view, "lan-relay-status")->text(), QStringLiteral("内网服务已关闭"));
    }
}

// The listen and remote-relay settings fold away once a service is ready (its address is the
// group's title) and unfold when it stops; connection details and topology start collapsed.
TEST_F(LANPageFixture, SettingsGroupsFoldWhileServicesRun) {
    const auto view = page();
    auto* relayGroup = find<DisclosureGroup>(*view, "lan-relay-configuration");
    auto* sharingGroup = find<DisclosureGroup>(*view, "lan-sharing-configuration");
    ASSERT_TRUE(relayGroup && sharingGroup);
    EXPECT_TRUE(view->showRelayConfiguration());
    EXPECT_TRUE(view->showSharingConfiguration());
    EXPECT_EQ(relayGroup->title(), QStringLiteral("中转监听设置"));
    EXPECT_TRUE(find<QComboBox>(*view, "lan-local-address")->isVisibleTo(view.get()));

    auto* address = find<QComboBox>(*view, "lan-local-address");
    address->addItem("192.168.1.20", "192.168.1.20");
    address->setCurrentIndex(address->count() - 1);
    services->startRelay(view->relayInput());
    EXPECT_TRUE(view->showRelayConfiguration()); // starting is not ready yet
    feed(services->relay(), {{"event", "ready"}, {"pairing", pairingLink()}, {"hostId", "H1"}});
    EXPECT_FALSE(view->showRelayConfiguration());
    EXPECT_FALSE(find<QComboBox>(*view, "lan-local-address")->isVisibleTo(view.get()));
    EXPECT_EQ(relayGroup->title(), QStringLiteral("ws://192.168.1.20:8443"));
    // The relay's connection details: shown, collapsed, opened by a click.
    DisclosureGroup* details = nullptr;
    for (DisclosureGroup* group : view->findChildren<DisclosureGroup*>())
        if (group->title() == QStringLiteral("添加电脑或客户端"))
            details = group;
    ASSERT_TRUE(details);
    EXPECT_TRUE(details->isVisibleTo(view.get()));
    EXPECT_FALSE(details->isExpanded());
    details->header()->click();
    EXPECT_TRUE(details->content()->isVisibleTo(view.get()));
    feed(services->relay(), {{"event", "topology"}, {"topology", topologyJSON(2, 2)}});
    ASSERT_TRUE(find<DisclosureGroup>(*view, "lan-topology-group"));
    EXPECT_FALSE(find<DisclosureGroup>(*view, "lan-topology-group")->isExpanded());
    // The user may open the running relay's settings (read only) to look at them.
    relayGroup->header()->click();
    EXPECT_TRUE(view->showRelayConfiguration());
    EXPECT_FALSE(find<QComboBox>(*view, "lan-local-address")->isEnabled());
    relayGroup->header()->click();
    save(*view, "lan-page-relay-ready");

    // Sharing through a remote relay folds its settings once ready.
    find<QComboBox>(*view, "lan-sharing-route")->setCurrentIndex(1);
    EXPECT_TRUE(sharingGroup->isVisibleTo(view.get()));
    find<QLineEdit>(*view, "lan-remote-address")->setText("192.168.1.30");
    view->findChildren<QLineEdit*>().at(2)->setText("remote-pw");
    ASSERT_FALSE(view->sharingValidation());
    services->startSharing(LANSharingRoute::remote, view->sharingInput());
    feed(services->sharing(), {{"event", "ready"}, {"pairing", pairingLink()}, {"hostId", "H2"}});
    EXPECT_FALSE(view->showSharingConfiguration());
    EXPECT_EQ(sharingGroup->title(), QStringLiteral("ws://192.168.1.20:8443"));

    stopAll();
    EXPECT_TRUE(view->showRelayConfiguration());
    EXPECT_TRUE(view->showSharingConfiguration());
    EXPECT_EQ(relayGroup->title(), QStringLiteral("中转监听设置"));
    EXPECT_EQ(sharingGroup->title(), QStringLiteral("中转连接设置"));
    EXPECT_TRUE(find<QComboBox>(*view, "lan-local-address")->isEnabled());

    // A page first shown while the relay runs starts with its settings folded.
    services->startRelay(view->relayInput());
    feed(services->relay(), {{"event", "ready"}, {"pairing", pairingLink()}, {"hostId", "H1"}});
    const auto later = page();
    EXPECT_FALSE(later->showRelayConfiguration());
    EXPECT_TRUE(later->showSharingConfiguration());
    stopAll();
}

// The page in both palettes, stopped and with the relay running, for looking at.
TEST_F(LANPageFixture, RendersLightAndDark) {
    if (vltest::snapshotFolder().isEmpty())
        GTEST_SKIP() << "VL_PNG_DIR not set";
    vltest::inLightAndDark([&](const QString& suffix) {
        const auto view = page();
        view->resize(640, 900);
        vltest::saveSnapshot(*view, "lan-page-stopped" + suffix);
        auto* address = find<QComboBox>(*view, "lan-local-address");
        address->addItem("192.168.1.20", "192.168.1.20");
        address->setCurrentIndex(address->count() - 1);
        services->startRelay(view->relayInput());
        feed(services->relay(), {{"event", "ready"}, {"pairing", pairingLink()}, {"hostId", "H1"}});
        feed(services->relay(), {{"event", "topology"}, {"topology", topologyJSON(2, 2)}});
        QCoreApplication::processEvents();
        vltest::saveSnapshot(*view, "lan-page-relay-ready" + suffix);
        for (DisclosureGroup* group : view->findChildren<DisclosureGroup*>())
            if (!group->isExpanded())
                group->header()->click();
        view->resize(640, 1600);
        QCoreApplication::processEvents();
        vltest::saveSnapshot(*view, "lan-page-relay-open" + suffix);
        stopAll();
    });
}
