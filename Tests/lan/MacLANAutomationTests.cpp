#include "lan/MacLANAutomation.h"
#include "lan/MacLANServices.h"

#include "LANTestSupport.h"
#include "Support/Printers.h"
#include "app/ControlCenterModel.h"
#include "infrastructure/MacAppControl.h"
#include "peer/MacPeerCancellation.h"
#include "peer/MacPeerExecutor.h"
#include "platform/Error.h"

#include <QLocalSocket>
#include <QTemporaryDir>
#include <climits>
#include <cmath>
#include <future>
#include <gtest/gtest.h>
#include <limits>

using namespace vl;
using namespace vl::test;
using Phase = MacLANService::Phase;

namespace {

class LANAutomationFixture : public ::testing::Test {
protected:
    FakeRuntime runtime;
    QTemporaryDir folder;
    std::unique_ptr<MacLANServices> services;
    std::unique_ptr<MacLANAutomation> automation;

    void make() {
        services = std::make_unique<MacLANServices>(runtime.path(), folder.path());
        for (MacLANService* service : {&services->relay(), &services->sharing()}) {
            service->recorder = [](const QString&, const AppDiagnostics::Fields&) {};
            service->stopGrace = std::chrono::milliseconds(100);
        }
        automation = std::make_unique<MacLANAutomation>(*services);
        automation->addresses = [] {
            return QList<LANAddress>{{"eth1", "10.0.0.7"}, {"lo", "127.0.0.1"}, {"wlan0", "192.168.1.20"}};
        };
        automation->defaultInterface = [] { return QStringLiteral("wlan0"); };
        automation->waitRoundMs = 5;
    }
    void TearDown() override {
        if (!services)
            return;
        services->stopForTermination();
        waitUntil([this] {
            return services->relay().phase() == Phase::stopped &&
                   services->sharing().phase() == Phase::stopped;
        });
    }
    // The reply, or the failure text as {"error": text}.
    static QJsonObject outcome(QFuture<QJsonObject> future) {
        EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }));
        try {
            return future.result();
        } catch (...) {
            return {{"error", Error::describe(std::current_exception())}};
        }
    }
    static void ready(MacLANService& service) {
        service.consume(json({{"event", "ready"}, {"pairing", pairingLink()}, {"hostId", "H1"}}) + "\n",
                        service.generation());
    }
    // Serves the automation on a real app-control socket, as the application does.
    void serve() {
        control = std::make_unique<MacAppControl>();
        control->setHandler([this](const QJsonObject& request) { return automation->handle(request); });
        control->start(folder.path() + "/app-control.sock");
    }
    // One request line through that socket, as the companion tool sends it; the reply's "data",
    // or its failure text as {"error": text}.
    QJsonObject ask(const QByteArray& request) {
        QLocalSocket socket;
        socket.connectToServer(folder.path() + "/app-control.sock");
        EXPECT_TRUE(socket.waitForConnected());
        socket.write(request + "\n");
        QByteArray received;
        EXPECT_TRUE(waitUntil([&] {
            received += socket.readAll();
            return socket.state() == QLocalSocket::UnconnectedState;
        }));
        received += socket.readAll();
        const QJsonObject reply = QJsonDocument::fromJson(received).object();
        return reply.value("ok").toBool() ? reply.value("data").toObject()
                                          : QJsonObject{{"error", reply.value("error")}};
    }

    std::unique_ptr<MacAppControl> control;
};

} // namespace

TEST_F(LANAutomationFixture, StatusAndBridge) {
    make();
    const QJsonObject status = outcome(automation->handle({{"action", "status"}}));
    EXPECT_EQ(status.value("relay").toString(), "stopped");
    EXPECT_EQ(status.value("addresses").toArray().size(), 2);
    EXPECT_EQ(outcome(automation->handle({{"action", "bridge"}})).value("error").toString(),
              QStringLiteral("App 尚未共享本机会话。"));
    EXPECT_EQ(outcome(automation->handle({})).value("error").toString(), "Missing action");
    EXPECT_EQ(outcome(automation->handle({{"action", "nope"}})).value("error").toString(),
              "Unsupported App control action");
    EXPECT_FALSE(automation->busy());
}

TEST_F(LANAutomationFixture, RelayEnsurePrefersTheDefaultRouteAndWaitsForReady) {
    make();
    auto future = automation->handle({{"action", "relay.ensure"}});
    ASSERT_EQ(services->relay().phase(), Phase::starting);
    EXPECT_EQ(runtime.configuration().value("address").toString(), "192.168.1.20");
    EXPECT_EQ(outcome(automation->handle({{"action", "sharing.join"}})).value("error").toString(),
              QStringLiteral("正在配置内网服务，请等待当前操作完成。"));
    ready(services->relay());
    const QJsonObject reply = outcome(future);
    EXPECT_EQ(reply, (QJsonObject{{"address", "192.168.1.20"}, {"port", 7400}, {"password", "s3cret"}}));
    EXPECT_FALSE(automation->busy());
    // Running with another port is refused without touching it.
    EXPECT_EQ(
        outcome(automation->handle({{"action", "relay.ensure"}, {"port", 7500}})).value("error").toString(),
        QStringLiteral("已有中转使用不同地址或端口，未改动正在运行的服务。"));
}

// Every whole number given as the port is a port asked for, also one beyond int's range: outside
// 1024–65535 it is refused before anything starts, and against a running relay it differs.
TEST_F(LANAutomationFixture, RelayEnsureReadsEveryWholeNumberAsAPort) {
    runtime.events({json({{"event", "ready"}, {"pairing", pairingLink()}})});
    make();
    serve();
    const QString outOfRange = QStringLiteral("端口须为 1024–65535。");
    const QString mismatch = QStringLiteral("已有中转使用不同地址或端口，未改动正在运行的服务。");
    const QJsonObject running{{"address", "192.168.1.20"}, {"port", 7400}, {"password", "s3cret"}};
    const struct {
        QByteArray port; // JSON text; empty: none given
        QJsonObject reply;
        Phase relay; // afterwards
    } cases[] = {
        {"80", {{"error", outOfRange}}, Phase::stopped},
        {"65536", {{"error", outOfRange}}, Phase::stopped},
        {"3000000000", {{"error", outOfRange}}, Phase::stopped},
        {"-3000000000", {{"error", outOfRange}}, Phase::stopped},
        {"1e300", {{"error", outOfRange}}, Phase::stopped},
        {"", running, Phase::ready},
        {"3000000000", {{"error", mismatch}}, Phase::ready},
        {"7401", {{"error", mismatch}}, Phase::ready},
        {"7400", running, Phase::ready},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port.toStdString());
        const QByteArray port = c.port.isEmpty() ? QByteArray() : R"(,"port":)" + c.port;
        EXPECT_EQ(json(ask(R"({"version":1,"action":"relay.ensure")" + port + "}")), json(c.reply));
        EXPECT_EQ(rawValue(services->relay().phase()), rawValue(c.relay));
    }
}

// A reply that fails after the wait succeeded leaves the started service running: only a failed
// wait takes a start back.
TEST_F(LANAutomationFixture, FailedReplyAfterReadyKeepsTheService) {
    // The relay's pairing code carries another password than the one the request gave.
    runtime.events({json({{"event", "ready"}, {"pairing", pairingLink()}, {"hostId", "H2"}})});
    make();
    serve();
    EXPECT_EQ(
        json(ask(
            R"({"version":1,"action":"sharing.join","address":"relay-1.local","port":7400,"password":"pw"})")),
        json({{"error", QStringLiteral("本机正在共享到另一个中转，未改动已有服务。请先停止共享。")}}));
    EXPECT_EQ(rawValue(services->sharing().phase()), "ready");
    ASSERT_TRUE(services->configuration().sharing);
    EXPECT_TRUE(services->configuration().sharing->endpoint.enabled);
    EXPECT_FALSE(automation->busy());
}

TEST_F(LANAutomationFixture, RelayEnsureNeedsOneClearAddress) {
    make();
    automation->defaultInterface = [] { return QString(); };
    EXPECT_TRUE(outcome(automation->handle({{"action", "relay.ensure"}}))
                    .value("error")
                    .toString()
                    .startsWith(QStringLiteral("无法唯一选择")));
    EXPECT_TRUE(outcome(automation->handle({{"action", "relay.ensure"}, {"address", "10.9.9.9"}}))
                    .value("error")
                    .toString()
                    .startsWith(QStringLiteral("无法唯一选择")));
    EXPECT_EQ(services->relay().phase(), Phase::stopped);
}

TEST_F(LANAutomationFixture, FailedWaitStopsItsServiceAndReplacedGenerationIsReported) {
    make();
    automation->waitRounds = 3;
    EXPECT_EQ(outcome(automation->handle({{"action", "sharing.join"},
                                          {"address", "relay-1.local"},
                                          {"port", 7400},
                                          {"password", "pw"}}))
                  .value("error")
                  .toString(),
              QStringLiteral("服务启动超时，请检查地址、密码和端口。"));
    EXPECT_NE(services->sharing().phase(), Phase::ready);
    ASSERT_TRUE(waitUntil([this] { return services->sharing().phase() == Phase::stopped; }));
    EXPECT_EQ(services->sharing().message(), QStringLiteral("内网服务已关闭"));
}

TEST_F(LANAutomationFixture, UnreadableConfigurationFailsAtOnce) {
    QFile file(folder.path() + "/services.json");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{broken");
    file.close();
    make();
    EXPECT_EQ(outcome(automation->handle({{"action", "relay.ensure"}})).value("error").toString(),
              MacLANServices::unreadableMessage);
    EXPECT_EQ(
        outcome(
            automation->handle(
                {{"action", "sharing.join"}, {"address", "10.0.0.9"}, {"port", 7400}, {"password", "pw"}}))
            .value("error")
            .toString(),
        MacLANServices::unreadableMessage);
}

TEST(LANAddress, DefaultRouteIsTheLowestMetric) {
    QTemporaryDir folder;
    QFile table(folder.path() + "/route");
    ASSERT_TRUE(table.open(QIODevice::WriteOnly));
    table.write("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                "eth1\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
    table.close();
    EXPECT_EQ(LANAddress::defaultRouteInterface(table.fileName()), "wlan0");
    EXPECT_EQ(LANAddress::defaultRouteInterface(folder.path() + "/none"), "");
}

TEST_F(LANAutomationFixture, PeersNeedAnExecutingGrantAndOnlyReachThreeActions) {
    make();
    MacPeerPermission permission;
    permission.enabled = true;
    std::optional<MessagePackValue::Map> reply;
    const auto ask = [&](const QString& action, const MacPeerPermission& grant) {
        reply.reset();
        automation->peer({{"action", MessagePackValue::fromString(action)}}, grant,
                         std::make_shared<MacPeerCancellation>(),
                         [&](MessagePackValue::Map map) { reply = map; });
        EXPECT_TRUE(waitUntil([&] { return reply.has_value(); }));
        return *reply;
    };
    EXPECT_EQ(*ask("status", permission).value("error").asString(),
              QStringLiteral("请先在目标电脑的 Peer 设置中授权此 Host 执行命令。"));
    permission.execute = true;
    EXPECT_EQ(*ask("bridge", permission).value("error").asString(), "Unsupported LAN configuration action");
    const MessagePackValue::Map status = ask("status", permission);
    EXPECT_EQ(status.value("ok"), MessagePackValue::fromBool(true));
    EXPECT_EQ(*status.value("data").asMap()->value("relay").asString(), "stopped");
    EXPECT_EQ(status.value("data").asMap()->value("addresses").asArray()->size(), 2);
}

// Failures that are not the automation's own (the keychain still loading) end the request too:
// nothing that fails leaves the automation busy.
TEST_F(LANAutomationFixture, FailedConnectionAddLeavesNothingBusy) {
    make();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ControlCenterModel::Options options;
    options.contextPath = folder.filePath("context.json");
    options.cliSettingsPath = folder.filePath("settings.json");
    options.loadConnections = [released] {
        released.wait();
        return QList<ConnectionSettings>();
    };
    ControlCenterModel loading(std::move(options));
    automation->model = &loading;
    const QJsonObject add{
        {"action", "connection.add"}, {"address", "10.0.0.9"}, {"port", 7400}, {"password", "pw"}};
    EXPECT_EQ(outcome(automation->handle(add)).value("error").toString(),
              QStringLiteral("正在等待读取密钥环中的连接，请解锁电脑并处理密钥环提示。内网服务可独立运行。"));
    EXPECT_FALSE(automation->busy());
    auto ensure = automation->handle({{"action", "relay.ensure"}});
    EXPECT_EQ(services->relay().phase(), Phase::starting) << "a later action is not refused as busy";
    ready(services->relay());
    EXPECT_EQ(outcome(ensure).value("port").toInt(), 7400);
    release.set_value();
    EXPECT_TRUE(waitUntil([&] { return !loading.loadingConnections(); }));
}

// A peer that goes away while its relay starts: the relay it started is stopped again and left
// disabled, even when it became ready before the wait looked again, and the reply is a failure.
TEST_F(LANAutomationFixture, CancelledPeerRequestStopsTheRelayItStarted) {
    make();
    MacPeerPermission grant;
    grant.enabled = grant.execute = true;
    auto cancellation = std::make_shared<MacPeerCancellation>();
    std::optional<MessagePackValue::Map> reply;
    automation->peer({{"action", MessagePackValue::fromString("relay.ensure")}}, grant, cancellation,
                     [&](MessagePackValue::Map map) { reply = map; });
    ASSERT_EQ(services->relay().phase(), Phase::starting);
    cancellation->cancel();
    ready(services->relay());
    ASSERT_TRUE(waitUntil([&] { return reply.has_value(); }));
    EXPECT_EQ(reply->value("ok"), MessagePackValue::fromBool(false));
    EXPECT_EQ(*reply->value("error").asString(), "cancelled: Peer disconnected or permission revoked");
    EXPECT_TRUE(waitUntil([this] { return services->relay().phase() == Phase::stopped; }));
    EXPECT_FALSE(services->configuration().relay && services->configuration().relay->enabled);
    EXPECT_FALSE(automation->busy());

    // Cancelled before it starts: nothing is started at all.
    reply.reset();
    automation->peer({{"action", MessagePackValue::fromString("relay.ensure")}}, grant, cancellation,
                     [&](MessagePackValue::Map map) { reply = map; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, MacPeerExecutor::cancelled());
    EXPECT_EQ(services->relay().phase(), Phase::stopped);
}

TEST(LANServicesConfiguration, WholeNumbersAreRangeCheckedBeforeTheyAreCast) {
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        QJsonValue value;
        std::optional<int> expected;
    } cases[] = {{7400, 7400},
                 {-2147483648.0, INT_MIN},
                 {2147483647.0, INT_MAX},
                 {2147483648.0, std::nullopt},
                 {7400.5, std::nullopt},
                 {1e300, std::nullopt},
                 {-1e300, std::nullopt},
                 {infinity, std::nullopt},
                 {std::nan(""), std::nullopt},
                 {QStringLiteral("7400"), std::nullopt},
                 {true, std::nullopt}};
    for (const auto& item : cases)
        EXPECT_EQ(LANServicesConfiguration::integer(item.value), item.expected) << item.value.toDouble();
}
