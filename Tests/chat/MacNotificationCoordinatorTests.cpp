#include "Support/FakeNotificationServer.h"
#include "Support/PrivateBus.h"
#include "Support/QtPrinters.h"
#include "Support/TestEnvironment.h"
#include "app/AgentRecord.h"
#include "chat/MacNotificationCoordinator.h"
#include "platform/UUIDText.h"
#include "platform/UserDefaults.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using vl::AgentRecord;
using vl::ConnectionSettings;
using vl::MacNotificationCoordinator;
using vl::MacNotificationRoute;
using vl::NotificationRequest;
using vl::Notifications;
using vltest::FakeNotificationServer;

namespace {

AgentRecord agent(const QString& id, const QString& status, const QString& name = "builder",
                  const QString& preview = "All tests pass") {
    AgentRecord record;
    record.sessionId = id;
    record.source = "pty";
    record.status = status;
    record.name = name;
    record.preview = preview;
    record.createdAt = 1712000000000.25;
    return record;
}

const ConnectionSettings studio(QUuid("{0b5f2c1e-9a77-4d1c-8e2f-53a1b2c3d4e5}"), "ws://10.0.0.2:8080", "h1",
                                "pw", "", "Studio", std::nullopt);

QJsonObject routeJson(const NotificationRequest& request) {
    return QJsonDocument::fromJson(
               request.userInfo.value(MacNotificationRoute::userInfoKey).toString().toUtf8())
        .object();
}

MacNotificationRoute routeFor(const QString& sessionID) {
    MacNotificationRoute route;
    route.endpoint = "local";
    route.sessionID = sessionID;
    route.source = "pty";
    route.name = sessionID;
    return route;
}

class CoordinatorTest : public ::testing::Test {
protected:
    // One round trip on the session bus connection: replies that arrived before it (the ids of
    // notifications just shown) have been handled when it returns.
    void settle() {
        Notifications probe(vltest::privateBus());
        bool done = false;
        probe.getSettings(&probe, [&](Notifications::Settings) { done = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
    }

    void SetUp() override {
        if (!vltest::hasSessionBus()) {
            GTEST_SKIP() << "needs the session bus of scripts/test-env.sh";
        }
        coordinator = std::make_unique<MacNotificationCoordinator>(new Notifications(vltest::privateBus()),
                                                                   &defaults, [this] { return active; });
    }

    QTemporaryDir dir;
    vl::UserDefaults defaults{dir.path() + "/defaults.ini"};
    bool active = false;
    std::unique_ptr<MacNotificationCoordinator> coordinator;
};

} // namespace

TEST(MacNotificationCoordinatorRequest, TitleSoundSubtitleBodyAndIdentifiers) {
    const NotificationRequest waiting =
        MacNotificationCoordinator::request(agent("w1", "Waiting"), std::nullopt);
    EXPECT_EQ(waiting.title, "Agent 需要处理");
    EXPECT_TRUE(waiting.sound);
    EXPECT_EQ(waiting.subtitle, "本机 · builder");
    EXPECT_EQ(waiting.body, "All tests pass");
    EXPECT_EQ(waiting.threadIdentifier, "local");
    EXPECT_EQ(waiting.identifier, "vl:local:w1:local");
    const QJsonObject local = routeJson(waiting);
    EXPECT_EQ(local.value("endpoint").toString(), "local");
    EXPECT_EQ(local.value("createdAt").toDouble(), 1712000000000.25);
    EXPECT_FALSE(local.contains("profileID"));

    const NotificationRequest done =
        MacNotificationCoordinator::request(agent("w2", "done", "", "  \n"), studio);
    EXPECT_EQ(done.title, "Agent 已完成");
    EXPECT_FALSE(done.sound);
    EXPECT_EQ(done.subtitle, "Studio · w2");
    EXPECT_EQ(done.body, "No recent summary");
    const QString uuid = vl::UUIDText::string(studio.profileID);
    EXPECT_EQ(done.threadIdentifier, uuid);
    EXPECT_EQ(done.identifier, "vl:" + uuid + ":w2:" + MacNotificationRoute::endpointOf(studio));
    EXPECT_EQ(MacNotificationRoute::fromUserInfo(done.userInfo)->profileID, studio.profileID);

    // Long texts: the body is cut to 180 characters, the route's name to 128; the subtitle keeps
    // the whole name. Characters, not UTF-16 units.
    const QString longName = QString("名😀").repeated(100);
    const QString longSummary = QString("😀").repeated(200);
    const NotificationRequest cut =
        MacNotificationCoordinator::request(agent("w3", "error", longName, longSummary), std::nullopt);
    EXPECT_EQ(cut.body, QString("😀").repeated(180));
    EXPECT_EQ(cut.subtitle, "本机 · " + longName);
    EXPECT_EQ(routeJson(cut).value("name").toString(), QString("名😀").repeated(64));
    EXPECT_TRUE(MacNotificationRoute::fromUserInfo(cut.userInfo));
}

TEST(MacNotificationCoordinatorPermission, TheWholeTable) {
    using Status = Notifications::AuthorizationStatus;
    using Alert = Notifications::AlertSetting;
    const std::tuple<Status, Alert, QString> rows[] = {
        {Status::authorized, Alert::enabled, "系统通知已允许"},
        {Status::provisional, Alert::enabled, "系统通知已允许"},
        {Status::authorized, Alert::disabled, "已允许通知，横幅提醒已关闭；可在桌面的通知设置中开启。"},
        {Status::provisional, Alert::notSupported, "已允许通知，横幅提醒已关闭；可在桌面的通知设置中开启。"},
        {Status::notDetermined, Alert::enabled, "尚未授权系统通知"},
        {Status::denied, Alert::enabled, "系统通知已关闭，请在桌面的通知设置中为 VantraLoom 开启。"},
        {Status::unavailable, Alert::enabled, "请检查系统通知设置"},
    };
    for (const auto& [status, alert, text] : rows) {
        EXPECT_EQ(MacNotificationCoordinator::permissionText({status, alert}), text);
    }
}

TEST_F(CoordinatorTest, EarlyTapsWaitNewestSixteenOnePerSession) {
    for (int i = 0; i < 17; ++i) {
        coordinator->receive("default", routeFor(QString("s%1").arg(i)).userInfo());
    }
    ASSERT_EQ(coordinator->pending.size(), 16);
    EXPECT_EQ(coordinator->pending.first().sessionID, "s1");
    EXPECT_EQ(coordinator->pending.last().sessionID, "s16");

    MacNotificationRoute again = routeFor("s5");
    again.name = "later";
    coordinator->receive("default", again.userInfo());
    ASSERT_EQ(coordinator->pending.size(), 16);
    EXPECT_EQ(coordinator->pending.last(), again);
    EXPECT_EQ(std::count_if(coordinator->pending.begin(), coordinator->pending.end(),
                            [](const MacNotificationRoute& r) { return r.sessionID == "s5"; }),
              1);

    // Dismissals and other actions do nothing; an invalid route waits as the error text.
    coordinator->receive("dismiss", routeFor("x").userInfo());
    coordinator->receive("snooze", routeFor("y").userInfo());
    EXPECT_EQ(coordinator->pending.size(), 16);
    EXPECT_EQ(coordinator->pendingError, std::nullopt);
    coordinator->receive("default", {{MacNotificationRoute::userInfoKey, "{broken"}});
    EXPECT_EQ(coordinator->pendingError, "这条通知来自旧版本或已失效，请从会话列表打开。");
    EXPECT_EQ(coordinator->pending.size(), 16);
}

TEST_F(CoordinatorTest, ClicksOnTheDesktopReachTheInstalledHandlers) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.isRegistered());
    QList<MacNotificationRoute> opened;
    QStringList errors;
    coordinator->routeHandler = [&](const MacNotificationRoute& route) { opened.append(route); };
    coordinator->errorHandler = [&](const QString& text) { errors.append(text); };

    const NotificationRequest request = MacNotificationCoordinator::request(agent("w1", "waiting"), studio);
    coordinator->deliver(request);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.calls.size() == 1 && server.calls[0].id != 0; }, 30000));
    settle();
    server.invokeAction(server.calls[0].id, "default");
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened.size() == 1; }, 30000));
    EXPECT_EQ(opened[0], *MacNotificationRoute::fromUserInfo(request.userInfo));

    // Another client's notification, another action and a close do nothing.
    server.invokeAction(4242, "default");
    server.invokeAction(server.calls[0].id, "other");
    server.close(server.calls[0].id);
    QTest::qWait(100);
    EXPECT_EQ(opened.size(), 1);
    EXPECT_TRUE(errors.isEmpty());

    // A notification whose route fails validation is still shown; its click gives the error.
    NotificationRequest invalid = request;
    invalid.identifier = "vl:bad";
    invalid.userInfo = {{MacNotificationRoute::userInfoKey, "{\"version\":2}"}};
    coordinator->deliver(invalid);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.calls.size() == 2; }, 30000));
    settle();
    server.invokeAction(server.calls[1].id, "default");
    ASSERT_TRUE(QTest::qWaitFor([&] { return errors.size() == 1; }, 30000));
    EXPECT_EQ(errors[0], "这条通知来自旧版本或已失效，请从会话列表打开。");
    EXPECT_TRUE(coordinator->pending.isEmpty());
}

TEST_F(CoordinatorTest, TwoDeliveriesOfOneSessionShowOneNotificationAndErrorsComeAndGo) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.isRegistered());
    QSignalSpy errorChanges(coordinator.get(), &MacNotificationCoordinator::deliveryErrorChanged);
    coordinator->deliver(MacNotificationCoordinator::request(agent("w1", "waiting"), std::nullopt));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.calls.size() == 1; }, 30000));
    settle();
    coordinator->deliver(
        MacNotificationCoordinator::request(agent("w1", "done", "builder", "<ok> & done"), std::nullopt));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.calls.size() == 2; }, 30000));
    EXPECT_EQ(server.calls[0].summary, "Agent 需要处理");
    EXPECT_EQ(server.calls[0].body, "本机 · builder\nAll tests pass");
    EXPECT_EQ(server.calls[0].hints.value("sound-name"), "message-new-instant");
    EXPECT_EQ(server.calls[1].summary, "Agent 已完成");
    EXPECT_EQ(server.calls[1].body, "本机 · builder\n<ok> & done");
    EXPECT_EQ(server.calls[1].hints.value("suppress-sound"), true);
    EXPECT_EQ(server.calls[1].replacesID, server.calls[0].id);

    server.refuseNotify = true;
    coordinator->deliver(MacNotificationCoordinator::request(agent("w2", "waiting"), std::nullopt));
    ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->deliveryError().has_value(); }, 30000));
    EXPECT_EQ(coordinator->deliveryError(), "通知发送失败，请检查系统通知权限。");
    server.refuseNotify = false;
    coordinator->deliver(MacNotificationCoordinator::request(agent("w2", "waiting"), std::nullopt));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !coordinator->deliveryError().has_value(); }, 30000));
    EXPECT_EQ(errorChanges.size(), 2);
}

TEST_F(CoordinatorTest, NothingIsShownWhileInFrontWithNotificationsStoredOff) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.isRegistered());
    const NotificationRequest request =
        MacNotificationCoordinator::request(agent("w1", "waiting"), std::nullopt);
    struct Case {
        bool active;
        std::optional<QVariant> stored;
        bool shown;
    };
    const Case cases[] = {
        {true, false, false},           {true, std::nullopt, true}, {true, true, true},
        {true, QString("maybe"), true}, {false, false, true},
    };
    for (const Case& c : cases) {
        active = c.active;
        if (c.stored) {
            defaults.setValue(MacNotificationCoordinator::enabledKey, *c.stored);
        } else {
            defaults.remove(MacNotificationCoordinator::enabledKey);
        }
        const qsizetype before = server.calls.size();
        coordinator->deliver(request);
        if (c.shown) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return server.calls.size() == before + 1; }, 30000));
        } else {
            QTest::qWait(100);
            EXPECT_EQ(server.calls.size(), before);
        }
    }
}

TEST_F(CoordinatorTest, PermissionFollowsTheNotificationServer) {
    EXPECT_EQ(coordinator->permissionStatus(), "正在检查系统通知权限");
    coordinator->refreshPermission(true);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return coordinator->permissionStatus() == "请检查系统通知设置"; }, 30000));
    FakeNotificationServer server;
    ASSERT_TRUE(server.isRegistered());
    coordinator->refreshPermission(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->permissionStatus() == "系统通知已允许"; }, 30000));
    EXPECT_EQ(coordinator->deliveryError(), std::nullopt);
}
