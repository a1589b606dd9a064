#include "lan/MacLANService.h"

#include "LANTestSupport.h"
#include "Support/Printers.h"
#include "Support/ScopedEnvironment.h"

#include <gtest/gtest.h>

using namespace vl;
using namespace vl::test;
using Phase = MacLANService::Phase;

namespace {

struct Recorded {
    QList<std::pair<QString, AppDiagnostics::Fields>> events;
    QStringList names() const {
        QStringList result;
        for (const auto& event : events)
            result << event.first;
        return result;
    }
};

class LANServiceFixture : public ::testing::Test {
protected:
    FakeRuntime runtime;
    QTemporaryDir storage;
    Recorded recorded;
    std::unique_ptr<MacLANService> service;

    void SetUp() override {
        service = std::make_unique<MacLANService>(runtime.path(), storage.path());
        service->recorder = [this](const QString& event, const AppDiagnostics::Fields& fields) {
            recorded.events.append({event, fields});
        };
        service->stopGrace = std::chrono::milliseconds(100);
    }

    void startRelay(bool share = true) {
        service->start(QStringLiteral("192.168.1.20"), 8443, std::nullopt, LANServiceMode::relay, share);
        ASSERT_EQ(service->phase(), Phase::starting);
    }
    void feed(const QByteArray& bytes) { service->consume(bytes, service->generation()); }
    void waitStopped() {
        ASSERT_TRUE(waitUntil([this] { return service->phase() == Phase::stopped; }));
    }
    QByteArray ready() const {
        return json({{"event", "ready"}, {"pairing", pairingLink()}, {"hostId", "H1"}});
    }
};

} // namespace

TEST_F(LANServiceFixture, StartValidatesAddressPortAndPassword) {
    const QString joinText = QStringLiteral("请输入中转机 IP 或主机名，端口须为 1024–65535。");
    const QString localText = QStringLiteral("请选择本机 IP，端口须为 1024–65535。");
    const QString passwordText = QStringLiteral("密码须为 1–256 个字符；留空可自动生成。");
    struct Case {
        LANServiceMode mode;
        QString address;
        int port;
        std::optional<QString> password;
        QString refusal; // empty: accepted
    };
    const QList<Case> cases = {
        {LANServiceMode::join, "192.168.1.20", 8443, std::nullopt, ""},
        {LANServiceMode::join, "relay-1.local", 8443, std::nullopt, ""},
        {LANServiceMode::join, "192.168.1.256", 8443, std::nullopt, joinText},
        {LANServiceMode::join, "-bad.local", 8443, std::nullopt, joinText},
        {LANServiceMode::relay, "relay-1.local", 8443, std::nullopt, localText},
        {LANServiceMode::direct, "192.168.1.20", 1023, std::nullopt, localText},
        {LANServiceMode::relay, "192.168.1.20", 65536, std::nullopt, localText},
        {LANServiceMode::relay, "192.168.1.20", 1024, std::nullopt, ""},
        {LANServiceMode::relay, "192.168.1.20", 65535, QString(256, QLatin1Char('p')), ""},
        {LANServiceMode::relay, "192.168.1.20", 8443, QString(257, QLatin1Char('p')), passwordText},
        {LANServiceMode::relay, "192.168.1.20", 8443, QString(), passwordText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.address + " " + QString::number(c.port)).toStdString());
        QFile::remove(runtime.path() + "/config.json");
        service->start(c.address, c.port, c.password, c.mode, true);
        if (!c.refusal.isEmpty()) {
            EXPECT_EQ(service->phase(), Phase::stopped);
            EXPECT_EQ(service->message(), c.refusal);
            continue;
        }
        EXPECT_EQ(service->phase(), Phase::starting);
        const QJsonObject configuration = runtime.configuration();
        EXPECT_EQ(configuration.value("address").toString(), c.address);
        EXPECT_EQ(configuration.value("port").toInt(), c.port);
        EXPECT_EQ(configuration.value("mode").toString(), rawValue(c.mode));
        EXPECT_TRUE(configuration.value("shareLocalHost").toBool());
        EXPECT_EQ(configuration.contains("password"), c.password.has_value());
        if (c.password) {
            EXPECT_EQ(configuration.value("password").toString(), *c.password);
        }
        service->stop();
        EXPECT_EQ(service->phase(), Phase::stopping);
        waitStopped();
        EXPECT_EQ(service->message(), QStringLiteral("内网服务已关闭"));
    }
}

TEST_F(LANServiceFixture, MissingComponentsAreReported) {
    MacLANService none(std::nullopt, storage.path());
    none.recorder = service->recorder;
    none.start("192.168.1.20", 8443, std::nullopt, LANServiceMode::relay, true);
    EXPECT_EQ(none.message(), QStringLiteral("找不到内置服务组件"));
    QFile::remove(runtime.path() + "/package/dist/cli.js");
    service->start("192.168.1.20", 8443, std::nullopt, LANServiceMode::relay, true);
    EXPECT_EQ(service->phase(), Phase::stopped);
    EXPECT_EQ(service->message(), QStringLiteral("当前 App 缺少内置服务组件，请安装包含内网直连的新版本。"));
}

// The child gets the application's whole environment (certificates, proxies and locale reach its
// connections as they reach ours), with its own PATH and storage folder.
TEST_F(LANServiceFixture, ChildGetsTheApplicationsEnvironment) {
    const QList<std::pair<const char*, QByteArray>> passed = {
        {"NODE_EXTRA_CA_CERTS", "/etc/ssl/certs/lan-ca.pem"},
        {"SSL_CERT_FILE", "/etc/ssl/certs/lan.pem"},
        {"HTTPS_PROXY", "http://proxy.lan:3128"},
        {"LANG", "de_DE.UTF-8"},
    };
    vltest::ScopedEnvironment environment;
    for (const auto& [name, value] : passed)
        environment.set(name, value);
    startRelay();
    ASSERT_TRUE(waitUntil([this] { return runtime.read("env.txt").contains("VL_LAN_DIR"); }));
    const QByteArrayList lines = runtime.read("env.txt").split('\n');
    for (const auto& [name, value] : passed)
        EXPECT_TRUE(lines.contains(name + ('=' + value))) << name;
    EXPECT_TRUE(lines.contains(("VL_LAN_DIR=" + storage.path()).toUtf8()));
    EXPECT_TRUE(lines.contains(
        ("PATH=" + runtime.path() + ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin")
            .toUtf8()));
}

TEST_F(LANServiceFixture, EventsAreFramedAcrossChunks) {
    startRelay();
    const QByteArray line = ready();
    // One event split over three chunks acts once, when its line feed arrives.
    feed(line.left(5));
    feed(line.mid(5, 10));
    EXPECT_EQ(service->phase(), Phase::starting);
    feed(line.mid(15) + "\n");
    EXPECT_EQ(service->phase(), Phase::ready);
    EXPECT_EQ(service->message(), QStringLiteral("中转已就绪，同时共享本机"));
    EXPECT_EQ(service->localHostID(), QStringLiteral("H1"));
    EXPECT_EQ(service->pairing(), pairingLink());
    ASSERT_TRUE(service->profile());
    // Two events in one chunk, garbage between them ignored.
    feed("not json\n[1]\n{\"event\":7}\n" + json({{"event", "connection_state"}, {"connected", false}}) +
         "\n" + json({{"event", "connection_state"}}) + "\n");
    EXPECT_EQ(service->phase(), Phase::ready);
    EXPECT_EQ(service->message(), QStringLiteral("已重新连接中转机"));
    feed(json({{"event", "topology"}, {"topology", topologyJSON(2, 3)}}) + "\n");
    EXPECT_EQ(service->message(), QStringLiteral("中转运行中 · 2 台电脑 · 3 个客户端"));
    ASSERT_TRUE(service->topology());
    feed(json({{"event", "diagnostic"}, {"code", "peer_joined"}, {"fields", QJsonObject{{"count", "2"}}}}) +
         "\n");
    ASSERT_FALSE(recorded.events.isEmpty());
    EXPECT_EQ(recorded.events.last().first, "lan.peer_joined");
    EXPECT_EQ(recorded.events.last().second,
              (AppDiagnostics::Fields{{"count", "2"}, {"source", "supervisor"}}));
    EXPECT_TRUE(recorded.names().contains("lan.ready"));
}

TEST_F(LANServiceFixture, TopologyWhileStartingIsOnlyStored) {
    startRelay();
    feed(json({{"event", "connection_state"}, {"connected", false}}) + "\n");
    EXPECT_EQ(service->phase(), Phase::starting);
    feed(json({{"event", "topology"}, {"topology", topologyJSON(2, 3)}}) + "\n");
    EXPECT_TRUE(service->topology());
    EXPECT_EQ(service->message(), QStringLiteral("正在开启内网服务…"));
}

TEST_F(LANServiceFixture, OversizedOutputStopsTheChild) {
    struct Case {
        QByteArray bytes;
        QString message; // empty: handled
    };
    const QByteArray event = json({{"event", "stopped"}});
    const auto padded = [&](qsizetype size) { return event + QByteArray(size - event.size(), ' '); };
    const QList<Case> cases = {
        {padded(MacLANService::maximumLine) + "\n", ""},
        {padded(MacLANService::maximumLine + 1) + "\n", QStringLiteral("服务响应过大")},
        {QByteArray(MacLANService::maximumLine + 1, 'x'), QStringLiteral("服务响应无效")},
        {json({{"event", "ready"}, {"pairing", "vl1_bad"}}) + "\n", QStringLiteral("配对信息无效")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        startRelay();
        feed(c.bytes);
        if (c.message.isEmpty()) {
            EXPECT_EQ(service->phase(), Phase::starting);
            EXPECT_EQ(service->message(), QStringLiteral("内网服务已断开"));
            service->stop();
            waitStopped();
            continue;
        }
        EXPECT_EQ(service->phase(), Phase::stopping);
        waitStopped();
        EXPECT_EQ(service->message(), c.message);
    }
}

TEST_F(LANServiceFixture, ChildErrorSurvivesItsExit) {
    runtime.events({json({{"event", "error"}, {"message", "端口已被占用"}}), json({{"event", "stopped"}})});
    runtime.write("exit-now", "");
    startRelay();
    waitStopped();
    EXPECT_EQ(service->message(), QStringLiteral("端口已被占用"));
    EXPECT_TRUE(recorded.names().contains("lan.start_failed"));
    EXPECT_TRUE(recorded.names().contains("lan.supervisor_exited"));
}

TEST_F(LANServiceFixture, ChildExitingWhileReadyAsksForARestart) {
    runtime.events({ready()});
    runtime.write("exit-now", "");
    service->start("relay-1.local", 8443, std::nullopt, LANServiceMode::join, true);
    waitStopped();
    EXPECT_EQ(service->message(), QStringLiteral("内网服务已退出，请重新开启。"));
    EXPECT_FALSE(service->profile());
    EXPECT_FALSE(service->localHostID());
}

TEST_F(LANServiceFixture, SupersededChildChangesNothing) {
    startRelay();
    const QUuid first = service->generation();
    service->stop();
    waitStopped();
    startRelay(false);
    ASSERT_NE(service->generation(), first);
    service->consume(ready() + "\n", first);
    EXPECT_EQ(service->phase(), Phase::starting);
    feed(ready() + "\n");
    EXPECT_EQ(service->message(), QStringLiteral("中转已就绪，等待其他电脑接入"));
    // Stopping output is ignored, and start while not stopped changes nothing.
    service->stop();
    feed(json({{"event", "error"}, {"message", "late"}}) + "\n");
    service->start("192.168.1.20", 8443, std::nullopt, LANServiceMode::relay, true);
    EXPECT_EQ(service->phase(), Phase::stopping);
    waitStopped();
    EXPECT_EQ(service->message(), QStringLiteral("内网服务已关闭"));
}

// Every child that ignores SIGTERM is killed after the grace period, not only the first one.
TEST_F(LANServiceFixture, ChildIgnoringTerminationIsKilled) {
    runtime.write("ignore-term", "");
    for (int child = 1; child <= 2; ++child) {
        SCOPED_TRACE(child);
        startRelay();
        ASSERT_TRUE(runtime.trapped());
        service->stop();
        EXPECT_EQ(service->phase(), Phase::stopping);
        waitStopped();
        EXPECT_EQ(service->message(), QStringLiteral("内网服务已关闭"));
    }
}

TEST(LANAddress, KeepsUnicastIPv4SortedStablyByInterface) {
    const QList<LANAddress> found = LANAddress::filtered({{"en1", "10.0.0.2"},
                                                          {"en0", "192.168.1.9"},
                                                          {"en1", "10.0.0.1"},
                                                          {"en0", "224.0.0.1"},
                                                          {"en0", "fe80::1"}});
    EXPECT_EQ(found, (QList<LANAddress>{{"en0", "192.168.1.9"}, {"en1", "10.0.0.2"}, {"en1", "10.0.0.1"}}));
    for (const LANAddress& entry : LANAddress::available())
        EXPECT_FALSE(entry.address.startsWith("127."));
}
