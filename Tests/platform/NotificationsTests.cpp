#include "Support/FakeNotificationServer.h"
#include "Support/PrivateBus.h"
#include "Support/QtPrinters.h"
#include "Support/TestEnvironment.h"
#include "platform/Notifications.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

using vl::NotificationRequest;
using vl::Notifications;
using vltest::FakeNotificationServer;

namespace {

NotificationRequest request(const QString& identifier, bool sound = true) {
    return NotificationRequest{identifier,
                               "Agent 需要处理",
                               "Studio · builder",
                               "Fix <b> & \"go\"",
                               sound,
                               QVariantMap{{"vantraloom.route", identifier}},
                               "thread"};
}

class NotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vltest::hasSessionBus()) {
            GTEST_SKIP() << "needs the session bus of scripts/test-env.sh";
        }
    }

    // Adds `r` and waits for the completion; the error text, or nothing.
    std::optional<QString> add(Notifications& center, const NotificationRequest& r) {
        bool done = false;
        std::optional<QString> error;
        center.add(r, &context, [&](std::optional<QString> e) {
            done = true;
            error = e;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
        return error;
    }

    Notifications::Settings settings(Notifications& center) {
        std::optional<Notifications::Settings> result;
        center.getSettings(&context, [&](Notifications::Settings s) { result = s; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 30000));
        return result.value_or(Notifications::Settings{});
    }

    QObject context;
};

} // namespace

TEST_F(NotificationsTest, SendsTitleBodyAndHintsAndReplacesTheNotificationOfOneIdentifier) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.isRegistered());
    Notifications center(vltest::privateBus());

    EXPECT_EQ(add(center, request("vl:local:w1:local")), std::nullopt);
    EXPECT_EQ(add(center, request("vl:local:w1:local", false)), std::nullopt);
    EXPECT_EQ(add(center, request("vl:local:w2:local")), std::nullopt);
    ASSERT_EQ(server.calls.size(), 3);

    const FakeNotificationServer::Call& first = server.calls[0];
    EXPECT_EQ(first.applicationName, "VantraLoom");
    EXPECT_EQ(first.replacesID, 0u);
    // The application's icon: its theme name once installed, else the resources' file.
    EXPECT_EQ(first.icon, vl::DesktopIdentity::notificationIcon());
    EXPECT_TRUE(first.icon == "dev.vantraloom.controlcenter" || QFile::exists(QUrl(first.icon).toLocalFile()))
        << first.icon.toStdString();
    EXPECT_EQ(first.summary, "Agent 需要处理");
    // No markup capability: the text goes as it is, subtitle on its own line.
    EXPECT_EQ(first.body, "Studio · builder\nFix <b> & \"go\"");
    EXPECT_EQ(first.actions, (QStringList{"default", "打开"}));
    EXPECT_EQ(first.timeout, -1);
    EXPECT_EQ(first.hints, (QVariantMap{{"desktop-entry", "dev.vantraloom.controlcenter"},
                                        {"sound-name", "message-new-instant"}}));

    const FakeNotificationServer::Call& second = server.calls[1];
    EXPECT_EQ(second.replacesID, first.id);
    EXPECT_EQ(second.hints,
              (QVariantMap{{"desktop-entry", "dev.vantraloom.controlcenter"}, {"suppress-sound", true}}));
    EXPECT_EQ(server.calls[2].replacesID, 0u);
}

TEST_F(NotificationsTest, EscapesTheBodyOnlyForAServerThatReadsMarkup) {
    FakeNotificationServer server({"actions", "body", "body-markup"});
    ASSERT_TRUE(server.isRegistered());
    Notifications center(vltest::privateBus());
    add(center, request("a"));
    ASSERT_EQ(server.calls.size(), 1);
    EXPECT_EQ(server.calls[0].body, "Studio · builder\nFix &lt;b&gt; &amp; \"go\"");
    EXPECT_EQ(server.calls[0].summary, "Agent 需要处理");
}

TEST_F(NotificationsTest, ClicksOfItsOwnNotificationsComeBackWithTheirUserInfo) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.isRegistered());
    Notifications center(vltest::privateBus());
    QSignalSpy responses(&center, &Notifications::responseReceived);
    add(center, request("a"));
    add(center, request("b"));
    const uint a = server.calls[0].id;
    const uint b = server.calls[1].id;

    server.invokeAction(b, "default");
    ASSERT_TRUE(responses.wait(5000));
    EXPECT_EQ(responses.at(0).at(0).toString(), "default");
    EXPECT_EQ(responses.at(0).at(1).toMap(), (QVariantMap{{"vantraloom.route", "b"}}));

    // Another client's id and a second server's signals are not ours; another action key is
    // passed on as it is; a close is a dismissal and forgets the id.
    server.invokeAction(9999, "default");
    server.invokeAction(a, "snooze");
    server.close(a);
    server.invokeAction(a, "default");
    EXPECT_TRUE(QTest::qWaitFor([&] { return responses.size() >= 3; }, 30000));
    QTest::qWait(100);
    ASSERT_EQ(responses.size(), 3);
    EXPECT_EQ(responses.at(1).at(0).toString(), "snooze");
    EXPECT_EQ(responses.at(2).at(0).toString(), "dismiss");
    EXPECT_EQ(responses.at(2).at(1).toMap(), (QVariantMap{{"vantraloom.route", "a"}}));

    // After the close, the identifier starts a new notification.
    add(center, request("a"));
    EXPECT_EQ(server.calls.last().replacesID, 0u);
}

TEST_F(NotificationsTest, RefusedNotifyReportsAnErrorAndSettingsFollowTheServer) {
    Notifications center(vltest::privateBus());
    EXPECT_EQ(settings(center), Notifications::Settings{});
    EXPECT_TRUE(add(center, request("a")).has_value()); // nobody owns the name
    {
        FakeNotificationServer server;
        ASSERT_TRUE(server.isRegistered());
        EXPECT_EQ(settings(center), (Notifications::Settings{Notifications::AuthorizationStatus::authorized,
                                                             Notifications::AlertSetting::enabled}));
        server.refuseNotify = true;
        EXPECT_EQ(add(center, request("a")), "notifications refused");
        server.refuseNotify = false;
        EXPECT_EQ(add(center, request("a")), std::nullopt);
    }
    EXPECT_EQ(settings(center), Notifications::Settings{});
}

TEST_F(NotificationsTest, CompletionsWaitForTheNextTurnAndSkipADestroyedContext) {
    Notifications center(vltest::privateBus());
    bool asked = false;
    center.requestAuthorization(&context, [&](std::optional<QString> error) {
        asked = true;
        EXPECT_EQ(error, std::nullopt);
    });
    EXPECT_FALSE(asked);
    EXPECT_TRUE(QTest::qWaitFor([&] { return asked; }, 30000));

    FakeNotificationServer server;
    bool called = false;
    {
        QObject gone;
        center.add(request("a"), &gone, [&](std::optional<QString>) { called = true; });
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return !server.calls.isEmpty(); }, 30000));
    QTest::qWait(50);
    EXPECT_FALSE(called);
}
