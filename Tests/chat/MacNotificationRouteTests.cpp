#include "Support/QtPrinters.h"
#include "chat/MacNotificationRoute.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using vl::ConnectionSettings;
using vl::MacNotificationRoute;

namespace {

const QUuid profileID = QUuid("{6f1c2b8e-41aa-4c47-9f00-0123456789ab}");

ConnectionSettings profile(const QString& url = "ws://10.0.0.2:8080", const QString& hostID = "host-1",
                           const QString& fingerprint = "AB:CD:EF:01:23") {
    return ConnectionSettings(profileID, url, hostID, "secret", fingerprint, "Studio", std::nullopt);
}

MacNotificationRoute remoteRoute() {
    MacNotificationRoute route;
    route.profileID = profileID;
    route.endpoint = MacNotificationRoute::endpointOf(profile());
    route.sessionID = "w1";
    route.source = "pty";
    route.name = "builder";
    route.createdAt = 1712345678901.0;
    return route;
}

QVariantMap userInfo(const QString& json) {
    return {{MacNotificationRoute::userInfoKey, json}};
}

// A valid route's JSON object with `change` applied, as the user info of a notification.
QVariantMap edited(const std::function<void(QJsonObject&)>& change) {
    QJsonObject object =
        QJsonDocument::fromJson(
            remoteRoute().userInfo().value(MacNotificationRoute::userInfoKey).toString().toUtf8())
            .object();
    change(object);
    return userInfo(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

} // namespace

TEST(MacNotificationRoute, UserInfoHoldsTheJsonTextAndRoundTripsAwkwardCreationTimes) {
    const QVariantMap info = remoteRoute().userInfo();
    ASSERT_EQ(info.keys(), QStringList{"vantraloom.route"});
    ASSERT_EQ(info.first().typeId(), QMetaType::QString);
    const QJsonObject object = QJsonDocument::fromJson(info.first().toString().toUtf8()).object();
    EXPECT_EQ(object.value("profileID").toString(), "6F1C2B8E-41AA-4C47-9F00-0123456789AB");
    EXPECT_EQ(object.value("version").toDouble(), 1);

    for (const double createdAt : {1712345678901.5, 0.1 + 0.2, 9007199254740993.0 * 1024, 1e-300,
                                   std::numeric_limits<double>::max(), std::nextafter(1.0, 2.0)}) {
        MacNotificationRoute route = remoteRoute();
        route.createdAt = createdAt;
        const auto back = MacNotificationRoute::fromUserInfo(route.userInfo());
        ASSERT_TRUE(back) << createdAt;
        EXPECT_EQ(*back, route) << createdAt;
    }

    MacNotificationRoute local;
    local.endpoint = "local";
    local.sessionID = "herdr:12";
    local.source = "herdr";
    local.name = "本机 agent 🧪";
    const QJsonObject localObject =
        QJsonDocument::fromJson(local.userInfo().first().toString().toUtf8()).object();
    EXPECT_FALSE(localObject.contains("profileID"));
    EXPECT_FALSE(localObject.contains("createdAt"));
    EXPECT_EQ(MacNotificationRoute::fromUserInfo(local.userInfo()), local);

    // A creation time JSON cannot write gives no user info at all.
    MacNotificationRoute broken = remoteRoute();
    broken.createdAt = std::nan("");
    EXPECT_TRUE(broken.userInfo().isEmpty());
}

TEST(MacNotificationRoute, EveryValidationStepRefuses) {
    EXPECT_TRUE(MacNotificationRoute::fromUserInfo(edited([](QJsonObject&) {})));
    EXPECT_TRUE(MacNotificationRoute::fromUserInfo(edited([](QJsonObject& o) { o.insert("extra", 1); })));
    EXPECT_TRUE(MacNotificationRoute::fromUserInfo(
        edited([](QJsonObject& o) { o.insert("createdAt", QJsonValue()); })));

    struct Case {
        const char* name;
        QVariantMap info;
    };
    const QString longID = QString("a").repeated(257);
    const QString padding = QString("x").repeated(4200);
    const Case cases[] = {
        // 1: present and a string
        {"no key", {}},
        {"bytes, not text", {{MacNotificationRoute::userInfoKey, QByteArray("{}")}}},
        // 2: at most 4096 UTF-8 bytes
        {"4097 bytes", edited([&](QJsonObject& o) { o.insert("pad", padding); })},
        // 3: the JSON form
        {"malformed", userInfo("{\"version\":1,")},
        {"an array", userInfo("[1]")},
        {"version as text", edited([](QJsonObject& o) { o.insert("version", "1"); })},
        {"no session id", edited([](QJsonObject& o) { o.remove("sessionID"); })},
        {"name as number", edited([](QJsonObject& o) { o.insert("name", 3); })},
        {"profile id not a UUID", edited([](QJsonObject& o) { o.insert("profileID", "nope"); })},
        {"creation time as text", edited([](QJsonObject& o) { o.insert("createdAt", "5"); })},
        // 4: version 1
        {"version 2", edited([](QJsonObject& o) { o.insert("version", 2); })},
        {"version 1.5", edited([](QJsonObject& o) { o.insert("version", 1.5); })},
        // 5: session id
        {"trailing line feed", edited([](QJsonObject& o) { o.insert("sessionID", "abc\n"); })},
        {"trailing return", edited([](QJsonObject& o) { o.insert("sessionID", "abc\r"); })},
        {"leading dash", edited([](QJsonObject& o) { o.insert("sessionID", "-abc"); })},
        {"leading dot", edited([](QJsonObject& o) { o.insert("sessionID", ".abc"); })},
        {"257 characters", edited([&](QJsonObject& o) { o.insert("sessionID", longID); })},
        {"empty", edited([](QJsonObject& o) { o.insert("sessionID", ""); })},
        {"slash", edited([](QJsonObject& o) { o.insert("sessionID", "a/b"); })},
        {"non-ASCII digit", edited([](QJsonObject& o) { o.insert("sessionID", "a٣"); })},
        // 6: source
        {"source Herdr", edited([](QJsonObject& o) { o.insert("source", "Herdr"); })},
        // 7: name of at most 128 characters
        {"129 characters", edited([](QJsonObject& o) { o.insert("name", QString("é").repeated(129)); })},
        // 8: creation time
        {"zero", edited([](QJsonObject& o) { o.insert("createdAt", 0); })},
        {"negative", edited([](QJsonObject& o) { o.insert("createdAt", -1); })},
        {"overflow",
         userInfo(
             R"({"version":1,"endpoint":"local","sessionID":"w","source":"pty","name":"n","createdAt":1e999})")},
        // 9: endpoint
        {"profile, 63 characters",
         edited([](QJsonObject& o) { o.insert("endpoint", QString("a").repeated(63)); })},
        {"profile, local", edited([](QJsonObject& o) { o.insert("endpoint", "local"); })},
        {"no profile, fingerprint", edited([](QJsonObject& o) { o.remove("profileID"); })},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(MacNotificationRoute::fromUserInfo(c.info)) << c.name;
    }

    // The edges that still pass.
    EXPECT_TRUE(MacNotificationRoute::fromUserInfo(edited([](QJsonObject& o) {
        o.insert("sessionID", QString("a").repeated(256));
        // 128 characters, 256 UTF-16 units: counted as the user sees them.
        o.insert("name", QString("😀").repeated(128));
        o.insert("endpoint", QString("é").repeated(64)); // the characters are not examined
    })));
    EXPECT_TRUE(
        MacNotificationRoute::fromUserInfo(edited([](QJsonObject& o) { o.insert("sessionID", "A9:_.-z"); })));
}

TEST(MacNotificationRoute, EndpointIgnoresBlanksAndFingerprintSpellingButNotTheAddress) {
    EXPECT_EQ(MacNotificationRoute::endpointOf(std::nullopt), "local");
    EXPECT_EQ(MacNotificationRoute::endpointOf(profile()),
              "4283320e7dae2d079879cfce408b2d152ddc6b71571fedc2204e08ab618de62e");
    EXPECT_EQ(MacNotificationRoute::endpointOf(profile(" ws://10.0.0.2:8080\n")),
              MacNotificationRoute::endpointOf(profile()));
    EXPECT_EQ(MacNotificationRoute::endpointOf(profile("ws://10.0.0.2:8080", "host-1", "abcdef0123")),
              MacNotificationRoute::endpointOf(profile()));
    ConnectionSettings renamed = profile();
    renamed.secret = "other";
    renamed.hostName = "Else";
    renamed.mode = vl::ConnectionMode::relay;
    EXPECT_EQ(MacNotificationRoute::endpointOf(renamed), MacNotificationRoute::endpointOf(profile()));
    EXPECT_NE(MacNotificationRoute::endpointOf(profile("ws://10.0.0.2:8080", " host-1")),
              MacNotificationRoute::endpointOf(profile()));
    EXPECT_NE(MacNotificationRoute::endpointOf(profile("ws://10.0.0.3:8080")),
              MacNotificationRoute::endpointOf(profile()));
}

TEST(MacNotificationRoute, ResolvesToTheProfileOrThrowsItsTwoTexts) {
    const ConnectionSettings other(QUuid::createUuid(), "ws://10.0.0.9:1", "", "s", "", "", std::nullopt);
    EXPECT_EQ(remoteRoute().resolve({other, profile()}), profile());

    MacNotificationRoute local;
    local.endpoint = "local";
    EXPECT_EQ(local.resolve({profile()}), std::nullopt);

    const auto failure = [](const MacNotificationRoute& route, const QList<ConnectionSettings>& profiles) {
        try {
            route.resolve(profiles);
        } catch (const MacNotificationRoute::Failure& failure) {
            return failure.description();
        }
        return QString("no failure");
    };
    EXPECT_EQ(failure(remoteRoute(), {other, profile("ws://10.0.0.2:8080", "host-2")}),
              "此通知的连接地址或 Host 已改变，请从当前会话列表重新打开。");
    EXPECT_EQ(failure(remoteRoute(), {other}), "此通知的连接源已被删除，请重新添加连接后从会话列表打开。");
    EXPECT_EQ(remoteRoute().sessionKey(), "6F1C2B8E-41AA-4C47-9F00-0123456789AB:w1");
    EXPECT_EQ(local.sessionKey(), "local:");
}
