// The viewer session in the real web engine, with a test page that records every call and posts
// what a test tells it to, and the scripted relay as relay and Host.

#include "DesktopTestSupport.h"

#include "Shared/profile/DesktopCredentialStore.h"
#include "Support/ChildTestProcess.h"
#include "Support/TestEnvironment.h"
#include "platform/UserDefaults.h"
#include "platform/WebView.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>

using namespace desktoptest;
using vl::ConnectionMode;
using vl::MacRemoteDesktopSession;
using vl::MessagePackValue;
using vltest::TestRelayServer;

namespace {

MessagePackValue str(const QString& text) {
    return MessagePackValue::fromString(text);
}

} // namespace

TEST_F(DesktopSession, ConfiguresThenConnectsAndStartsOncePerConnection) {
    vl::UserDefaults::standard().remove(MacRemoteDesktopSession::frameRateKey);
    vl::ConnectionSettings settings = profile();
    settings.hostID.clear();
    MacRemoteDesktopSession session(settings, page.location());
    ASSERT_TRUE(waitForCall(session, "configure"));
    EXPECT_EQ(callsNamed(session, "configure").first()["fps"].toInt(), 10) << "never written: the default";
    EXPECT_EQ(callsNamed(session, "configure").first()["appearance"].toString(), "light");

    vltest::TestRelayConnection* peer = server->waitForConnection(deadline);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->waitForHello(deadline));
    // "disconnected()" comes before the client of this connection.
    const QStringList order = callNames(session);
    ASSERT_GE(order.size(), 2);
    EXPECT_EQ(order[0], "configure");
    EXPECT_EQ(order[1], "disconnected");
    settle();
    EXPECT_TRUE(callsNamed(session, "start").isEmpty()) << "no host id yet";

    peer->sendControl({{"t", str("host_list_result")}, {"selectedHostId", str("host-9")}});
    ASSERT_TRUE(waitForCall(session, "start"));
    const QJsonObject start = callsNamed(session, "start").first();
    EXPECT_EQ(start["hostId"].toString(), "host-9");
    EXPECT_EQ(start["secret"].toString(), settings.secret);
    EXPECT_EQ(start["deviceId"].toString(),
              "mac-desktop-" + settings.profileID.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_TRUE(session.profile.hostID.isEmpty()) << "the model compares the profile as opened";
    peer->sendControl({{"t", str("host_list_result")}, {"selectedHostId", str("host-10")}});
    settle();
    EXPECT_EQ(callsNamed(session, "start").size(), 1);
    EXPECT_EQ(session.hostID(), "host-9");

    // A reconnect tells the page first and starts again once ready.
    session.send("reconnect");
    vltest::TestRelayConnection* second = server->waitForConnection(deadline);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->waitForHello(deadline));
    ASSERT_TRUE(QTest::qWaitFor([&] { return callsNamed(session, "start").size() == 2; }, deadline));
    EXPECT_EQ(callNames(session).count("disconnected"), 2);

    // A stored rate goes as it is; a dark palette asks for the dark colours.
    vl::UserDefaults::standard().setValue(MacRemoteDesktopSession::frameRateKey, 20);
    session.configureAppearance(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return callsNamed(session, "configure").size() == 2; }, deadline));
    EXPECT_EQ(callsNamed(session, "configure")[1]["fps"].toInt(), 20);
    EXPECT_EQ(callsNamed(session, "configure")[1]["background"].toString(), "#111111");
    vl::UserDefaults::standard().setValue(MacRemoteDesktopSession::frameRateKey, 0);
    EXPECT_EQ(MacRemoteDesktopSession::configuredFrameRate(), 10);
    vl::UserDefaults::standard().remove(MacRemoteDesktopSession::frameRateKey);
}

TEST_F(DesktopSession, PageAndRelayMessagesPassOnlyAsTextsAndIntegers) {
    MacRemoteDesktopSession session(profile(), page.location());
    vltest::TestRelayConnection* peer = server->waitForConnection(deadline);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->waitForHello(deadline));
    ASSERT_TRUE(waitForCall(session, "start"));

    postFromPage(session,
                 R"({"t":"desktop_data","x":1.9,"ok":true,"list":[1],"m":{"a":1},"n":null,"s":"é"})");
    const auto data = peer->waitForControl("desktop_data", 1, deadline);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->keys(), (QList<QString>{"ok", "s", "t", "x"}));
    EXPECT_EQ(data->value("x").intValue(), 1);
    EXPECT_EQ(data->value("ok").intValue(), 1);
    EXPECT_EQ(*data->value("s").asString(), "é");

    // The JSON text must be shorter than 90,000 bytes.
    const int base = int(QByteArray(R"({"pad":"","t":"desktop_open"})").size());
    for (const int length : {90000, 89999}) {
        postFromPage(session,
                     QStringLiteral(R"({"t":"desktop_open","pad":"%1"})").arg(QString(length - base, u'x')));
    }
    postFromPage(session, R"({"t":"desktop_data","marker":1})");
    ASSERT_TRUE(peer->waitForControl("desktop_data", 2, deadline));
    const auto opens = peer->controls("desktop_open");
    ASSERT_EQ(opens.size(), 1);
    EXPECT_EQ(opens[0].value("pad").asString()->size(), 89999 - base);

    // Relay to page: texts and integers only, and only the three types.
    peer->sendControl({{"t", str("desktop_ready")},
                       {"ok", MessagePackValue::fromBool(true)},
                       {"n", MessagePackValue::fromDouble(3.0)},
                       {"m", MessagePackValue::fromDouble(3.5)},
                       {"u", MessagePackValue::fromUInt(7)},
                       {"b", MessagePackValue::fromBinary("x")},
                       {"s", str("</script>\u2028")}});
    peer->sendControl({{"t", str("session_list_result")}});
    peer->sendControl({{"t", str("desktop_closed")}, {"reason", str("bye")}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return callsNamed(session, "receive").size() == 2; }, deadline));
    EXPECT_EQ(
        callsNamed(session, "receive")[0],
        (QJsonObject{{"t", "desktop_ready"}, {"n", 3}, {"u", 7}, {"s", QStringLiteral("</script>\u2028")}}));
    EXPECT_EQ(callsNamed(session, "receive")[1], (QJsonObject{{"t", "desktop_closed"}, {"reason", "bye"}}));

    // Toolbar requests: "fps" stores only the rates the page offers.
    vl::UserDefaults::standard().remove(MacRemoteDesktopSession::frameRateKey);
    session.send("fps", 15);
    session.send("fps", 20);
    session.send("next");
    ASSERT_TRUE(QTest::qWaitFor([&] { return callsNamed(session, "ui").size() == 3; }, deadline));
    EXPECT_EQ(callsNamed(session, "ui")[0], (QJsonObject{{"action", "fps"}, {"value", 15}}));
    EXPECT_EQ(callsNamed(session, "ui")[2], (QJsonObject{{"action", "next"}}));
    EXPECT_EQ(vl::UserDefaults::standard().integerValue(MacRemoteDesktopSession::frameRateKey), 20);
    vl::UserDefaults::standard().remove(MacRemoteDesktopSession::frameRateKey);
}

TEST_F(DesktopSession, StateFromThePageIsPublishedWithDefaults) {
    MacRemoteDesktopSession session(profile(), page.location());
    ASSERT_TRUE(waitForCall(session, "configure"));
    postFromPage(session, R"({"t":"desktop_state","connected":true,"fps":20,"zoom":150,"displayId":2,
                  "backend":"native","status":"ok","displays":[{"id":1,"name":"A"},{"id":2},{"id":3,"name":"C"}]})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.connected(); }, deadline));
    EXPECT_EQ(session.fps(), 20);
    EXPECT_EQ(session.zoom(), 150);
    EXPECT_EQ(session.displayID(), 2);
    EXPECT_EQ(session.backend(), "native");
    EXPECT_EQ(session.displays(), (QList<MacRemoteDesktopSession::Display>{{1, "A"}, {3, "C"}}));
    session.setNeedsLogin(true);
    postFromPage(session, R"({"t":"desktop_state","retry":true,"displays":[{"id":1,"name":"A"},5]})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.retry(); }, deadline));
    EXPECT_FALSE(session.connected());
    EXPECT_EQ(session.status(), "");
    EXPECT_EQ(session.backend(), "auto");
    EXPECT_EQ(session.fps(), 10);
    EXPECT_EQ(session.zoom(), 100);
    EXPECT_TRUE(session.displays().isEmpty());
    EXPECT_FALSE(session.needsLogin());
}

TEST_F(DesktopSession, TheViewStaysOnItsPageAndHearsOnlyItsMainFrame) {
    MacRemoteDesktopSession session(profile(), page.location());
    ASSERT_TRUE(waitForCall(session, "configure"));
    const QUrl here = session.web()->url();
    // Links elsewhere, another file next to the page, and a remote URL are all refused.
    for (const QString& target : {page.sibling("other.html").toString(),
                                  QStringLiteral("https://example.com/"), QStringLiteral("about:blank")}) {
        runInPage(session, QStringLiteral("location.href = %1; true").arg(vl::WebView::scriptString(target)));
        settle(300);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return session.web()->url() == here &&
                       runInPage(session, "typeof window.calls").toString() == QLatin1String("object");
            },
            deadline))
            << target.toStdString();
    }

    // The page in a frame of its own has no handler, and cannot reach its parent's.
    runInPage(session, R"(var f = document.createElement("iframe");
        f.onload = function () { window.frameLoaded = true; };
        f.src = location.href; document.body.appendChild(f); true)");
    ASSERT_TRUE(QTest::qWaitFor([&] { return runInPage(session, "window.frameLoaded === true").toBool(); },
                                deadline));
    settle();
    EXPECT_FALSE(session.connected());
}

// The engine ends a refused navigation as a failed load of the other address; only the page's own
// load failing is the viewer's load failure.
TEST_F(DesktopSession, OnlyThePagesOwnFailedLoadIsALoadFailure) {
    MacRemoteDesktopSession session(profile(), page.location());
    ASSERT_TRUE(waitForCall(session, "configure"));
    QList<std::pair<QUrl, QWebEngineLoadingInfo::LoadStatus>> loads;
    QObject::connect(session.web()->page(), &QWebEnginePage::loadingChanged, &session,
                     [&](const QWebEngineLoadingInfo& info) {
                         loads.append({info.url(), info.status()});
                     });
    const QUrl other = page.sibling("other.html");
    runInPage(session,
              QStringLiteral("location.href = %1; true").arg(vl::WebView::scriptString(other.toString())));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::any_of(loads.cbegin(), loads.cend(), [&](const auto& load) {
                return load.first == other && load.second != QWebEngineLoadingInfo::LoadStartedStatus;
            });
        },
        deadline));
    EXPECT_NE(session.status(), MacRemoteDesktopSession::loadFailedText);

    // The page's own file gone by the time the engine reads it.
    TestPage vanishing;
    MacRemoteDesktopSession failing(profile(), vanishing.location());
    QFile::remove(vanishing.path);
    EXPECT_TRUE(QTest::qWaitFor([&] { return failing.status() == MacRemoteDesktopSession::loadFailedText; },
                                deadline));
}

TEST_F(DesktopSession, AReasonWithQuotesAndMarkupReachesThePageIntact) {
    MacRemoteDesktopSession session(profile(), page.location());
    ASSERT_TRUE(waitForCall(session, "configure"));
    const QString reason = QStringLiteral("a \"quoted\" \\ path </script><b>x</b>\u2028end");
    session.web()->evaluate("window.Desktop?.disconnected(" + vl::WebView::scriptString(reason) + ")");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QJsonArray all = calls(session);
            return !all.isEmpty() && all.last().toArray().at(1).toString() == reason;
        },
        deadline));
}

TEST_F(DesktopSession, AMissingPageShowsItsTextAndNeverConnects) {
    MacRemoteDesktopSession session(profile(),
                                    [] { return QUrl::fromLocalFile("/nonexistent/Desktop/index.html"); });
    EXPECT_EQ(session.status(), MacRemoteDesktopSession::missingPageText);
    session.connect();
    settle(300);
    EXPECT_EQ(server->connectionCount(), 0);
}

TEST_F(DesktopSession, CloseIsFinalAndSafeTwice) {
    MacRemoteDesktopSession session(profile(), page.location());
    vltest::TestRelayConnection* peer = server->waitForConnection(deadline);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->waitForHello(deadline));
    int changes = 0;
    QObject::connect(&session, &MacRemoteDesktopSession::changed, [&] { ++changes; });
    session.close();
    EXPECT_TRUE(session.isClosed());
    EXPECT_TRUE(peer->waitForDisconnected(deadline));
    const int after = changes;
    session.close();
    session.connect();
    session.send("next");
    session.configureAppearance(true);
    session.submitLogin("u", "p", true);
    session.receiveScript({{"t", "desktop_state"}, {"connected", true}});
    settle();
    EXPECT_EQ(changes, after);
    EXPECT_FALSE(session.connected());
    EXPECT_EQ(server->connectionCount(), 1);
}

// ---- login flow against the test session's Secret Service

class DesktopLogin : public DesktopSession {
protected:
    void SetUp() override {
        if (!vltest::hasSessionBus()) {
            GTEST_SKIP() << "needs the test command's session bus and Secret Service";
        }
        DesktopSession::SetUp();
    }
};

TEST_F(DesktopLogin, ASavedLoginIsSubmittedWithoutTheSheetAndARejectionDeletesIt) {
    const vl::ConnectionSettings settings = profile();
    const vl::DesktopCredentialStore store(settings);
    store.save({"ann", "s3cret"});
    MacRemoteDesktopSession session(settings, page.location());
    ASSERT_TRUE(waitForCall(session, "configure"));
    bool sheetShown = false;
    QObject::connect(&session, &MacRemoteDesktopSession::changed,
                     [&] { sheetShown |= session.needsLogin(); });

    postFromPage(session, R"({"t":"desktop_credentials","requestId":"r1"})");
    postFromPage(session, R"({"t":"desktop_credentials","requestId":"r1"})");
    ASSERT_TRUE(waitForCall(session, "ui"));
    settle();
    ASSERT_EQ(callsNamed(session, "ui").size(), 1) << "a repeated request id is answered once";
    EXPECT_EQ(callsNamed(session, "ui")[0],
              (QJsonObject{{"action", "credentials"},
                           {"requestId", "r1"},
                           {"value", QJsonObject{{"username", "ann"}, {"password", "s3cret"}}}}));
    EXPECT_FALSE(sheetShown);

    postFromPage(session, R"({"t":"desktop_auth","requestId":"other","state":"rejected"})");
    postFromPage(session, R"({"t":"desktop_auth","requestId":"r1","state":"rejected"})");
    // The next request finds nothing saved and opens the sheet.
    postFromPage(session, R"({"t":"desktop_credentials","requestId":"r2","username":false})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.needsLogin(); }, deadline));
    EXPECT_FALSE(session.needsUsername());
    EXPECT_FALSE(store.load());

    // Typed with remember on and accepted: saved.
    session.submitLogin("bob", "pw", true);
    EXPECT_FALSE(session.needsLogin());
    postFromPage(session, R"({"t":"desktop_auth","requestId":"r2","state":"authenticated"})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.load().has_value(); }, deadline));
    EXPECT_EQ(*store.load(), (vl::DesktopLoginCredentials{"bob", "pw"}));

    // Remember off deletes at once, before the page answers.
    postFromPage(session, R"({"t":"desktop_credentials","requestId":"r3"})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return callsNamed(session, "ui").size() == 3; }, deadline));
    postFromPage(session, R"({"t":"desktop_auth","requestId":"r3","state":"rejected"})");
    postFromPage(session, R"({"t":"desktop_credentials","requestId":"r4"})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.needsLogin(); }, deadline));
    session.submitLogin("bob", "pw", false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.load().has_value(); }, deadline));

    session.forgetPassword(true);
    EXPECT_EQ(session.notice(), MacRemoteDesktopSession::forgottenNotice);
}

TEST_F(DesktopLogin, ALoadThatEndsAfterAReconnectChangesNothing) {
    const vl::ConnectionSettings settings = profile();
    vl::DesktopCredentialStore(settings).save({"ann", "s3cret"});
    MacRemoteDesktopSession session(settings, page.location());
    ASSERT_TRUE(waitForCall(session, "configure"));
    ASSERT_TRUE(server->waitForConnection(deadline));
    // The request and the reconnect arrive together: the load is queued in the old generation.
    session.receiveScript({{"t", "desktop_credentials"}, {"requestId", "r1"}});
    session.connect();
    settle(500);
    EXPECT_TRUE(callsNamed(session, "ui").isEmpty());
    EXPECT_FALSE(session.needsLogin());
    vl::DesktopCredentialStore(settings).remove();
}

TEST(DesktopLoginWithoutKeyring, AFailedSaveShowsTheNotice) {
    if (!vltest::isChild("desktop-no-keyring")) {
        GTEST_SKIP() << "runs only as the child process of DesktopLogin.AFailedSaveShowsTheNotice";
    }
    TestPage page;
    vltest::TestRelayServer server(vltest::TestRelayServer::Security::plain);
    vl::ConnectionSettings settings = server.profile(ConnectionMode::direct);
    settings.hostID = QStringLiteral("host-1");
    MacRemoteDesktopSession session(settings, page.location());
    ASSERT_TRUE(waitForCall(session, "configure"));
    postFromPage(session, R"({"t":"desktop_credentials","requestId":"r1"})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.needsLogin(); }, deadline));
    session.submitLogin("ann", "pw", true);
    postFromPage(session, R"({"t":"desktop_auth","requestId":"r1","state":"authenticated"})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.notice().has_value(); }, deadline));
    EXPECT_EQ(session.notice(), MacRemoteDesktopSession::saveFailedNotice);
}

TEST_F(DesktopLogin, AFailedSaveShowsTheNotice) {
    const auto child =
        vltest::runChildTest("DesktopLoginWithoutKeyring.AFailedSaveShowsTheNotice", "desktop-no-keyring",
                             {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantraloom-test-bus"}});
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}
