#include "ModelFixture.h"
#include "desktop/RemoteDesktopWindows.h"

TEST(ControlCenterModel, ConnectsListsAgentsAndRetriesSixSecondsAfterAClose) {
    ModelFixture f;
    f.server.setSecret("pw");
    f.server.answer("session_list",
                    {{"t", str("session_list_result")},
                     {"sessions", sessions({{"a", "working"}, {"b", "Waiting"}, {"c", "error"}})}});
    const ConnectionSettings profile = f.server.profile(ConnectionMode::direct);
    f.start({profile});

    EXPECT_EQ(f.model->activeProfileID(), profile.profileID);
    ASSERT_NE(f.model->remote(), nullptr);
    EXPECT_EQ(f.model->state(), LoadState::loading());
    EXPECT_EQ(f.model->phoneHubStatus(), "正在连接");
    TestRelayConnection* peer = f.connectedPeer();
    ASSERT_NE(peer, nullptr);

    ASSERT_TRUE(QTest::qWaitFor([&] { return f.model->state() == LoadState::ready(); }, deadline));
    EXPECT_TRUE(f.model->remoteReady());
    ASSERT_EQ(f.model->agents().size(), 3);
    EXPECT_EQ(f.model->agents()[0].sessionId, "b");
    EXPECT_EQ(f.model->agents()[2].sessionId, "a");
    EXPECT_EQ(f.model->agents()[0].lastSeenAt, double(f.now.toMSecsSinceEpoch()));
    EXPECT_EQ(f.model->generatedAt(), f.now);
    EXPECT_TRUE(f.model->phoneHubOnline());
    EXPECT_EQ(f.model->phoneHubStatus(), "已连接 · Test relay");
    EXPECT_EQ(f.model->menuTitle(), "VL 2");

    // Every tick while ready asks again over the same connection.
    f.tickAt(3000);
    EXPECT_TRUE(peer->waitForControl("session_list", 2, deadline).has_value());
    EXPECT_EQ(f.server.connectionCount(), 1);

    // A close: the failure text with the retry suffix, an empty list, and no reconnect for 6 s.
    f.tickAt(1000);
    const QDateTime closedAt = f.now;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !f.model->agents().isEmpty() &&
                   f.model->agents()[0].lastSeenAt == double(closedAt.toMSecsSinceEpoch());
        },
        deadline));
    QSignalSpy agentsChanged(f.model.get(), &ControlCenterModel::agentsChanged);
    peer->close(1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.model->remote() == nullptr; }, deadline));
    EXPECT_EQ(f.model->state(), LoadState::error(disconnectedText + " 将自动重试。"));
    EXPECT_EQ(f.model->phoneHubStatus(), disconnectedText);
    EXPECT_FALSE(f.model->phoneHubOnline());
    EXPECT_TRUE(f.model->agents().isEmpty());
    EXPECT_EQ(f.model->generatedAt(), std::nullopt);
    EXPECT_EQ(f.model->menuTitle(), "VL");
    EXPECT_EQ(agentsChanged.count(), 1);
    EXPECT_EQ(f.model->retryAt(), closedAt.addSecs(6));

    f.tickAt(5999);
    EXPECT_EQ(f.model->remote(), nullptr);
    f.tickAt(1);
    ASSERT_NE(f.model->remote(), nullptr);
    EXPECT_NE(f.connectedPeer(), nullptr);
}

TEST(ControlCenterModel, ServerErrorIsMappedWithoutSuffixAndRetriedTenSecondsLater) {
    ModelFixture f;
    f.server.on("session_list", [](TestRelayConnection& connection, const Map&) {
        connection.sendControl({{"t", str("error")}, {"message", str("authentication failed")}});
    });
    f.start({f.server.profile(ConnectionMode::direct)});
    ASSERT_NE(f.connectedPeer(), nullptr);

    const QString mapped = ConnectionFailure::description(QStringLiteral("authentication failed"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.model->state() == LoadState::error(mapped); }, deadline));
    EXPECT_EQ(f.model->phoneHubStatus(), mapped);
    EXPECT_EQ(f.model->remote(), nullptr);
    EXPECT_EQ(f.model->retryAt(), f.now.addSecs(10));
    f.tickAt(9999);
    EXPECT_EQ(f.model->remote(), nullptr);
    f.tickAt(1);
    EXPECT_NE(f.model->remote(), nullptr);
}

TEST(ControlCenterModel, TopologyIsDecodedOrClearedAndCallsOfOtherClientsAreIgnored) {
    ModelFixture f;
    f.start({f.server.profile(ConnectionMode::direct)});
    TestRelayConnection* peer = f.connectedPeer();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.model->remoteReady(); }, deadline));

    peer->sendControl(validTopology());
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.model->topology().has_value(); }, deadline));
    EXPECT_EQ(f.model->topology()->relayId, "r");

    // A client that is not the model's own changes nothing.
    vl::VantraloomClient stranger(f.server.profile(ConnectionMode::direct), nullptr);
    f.model->client(&stranger, vl::ControlMessage{{{"t", str("relay_topology")}}});
    f.model->client(&stranger, vl::ConnectionState::disconnected());
    f.model->client(&stranger, vl::ControlMessage{{{"t", str("session_list_result")},
                                                   {"sessions", sessions({{"x", "waiting"}})}}});
    EXPECT_TRUE(f.model->topology().has_value());
    EXPECT_NE(f.model->remote(), nullptr);
    EXPECT_TRUE(f.model->agents().isEmpty());

    Map invalid = validTopology();
    invalid.insert("selfNodeId", str("nobody"));
    peer->sendControl(invalid);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.model->topology().has_value(); }, deadline));

    // "session_list_result" without "sessions": an empty list, ready.
    peer->sendControl({{"t", str("session_list_result")}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.model->state() == LoadState::ready(); }, deadline));
    EXPECT_TRUE(f.model->agents().isEmpty());
    EXPECT_EQ(f.model->phoneHubStatus(), "已连接 · Test relay");
}

TEST(ControlCenterModel, ActiveRelayHostListIsMergedSavedAndSelected) {
    ModelFixture f;
    const ConnectionSettings relayLevel = f.server.profile(ConnectionMode::direct);
    const ConnectionSettings other = lanProfile("ws://10.0.0.9:9000", "elsewhere");
    // The saved list is in the real Secret Service; the model loads it from there.
    MacConnectionStore(f.service).save({relayLevel, other});
    f.defaults.setValue("activeMacConnection", vl::UUIDText::string(relayLevel.profileID));
    f.model = std::make_unique<ControlCenterModel>(f.options());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.model->loadingConnections(); }, deadline));
    ASSERT_EQ(f.model->activeProfileID(), relayLevel.profileID);
    TestRelayConnection* peer = f.connectedPeer();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.model->remoteReady(); }, deadline));
    {
        vl::VantraloomClient* client = f.model->remote();
        peer->sendControl({{"t", str("host_list_result")},
                           {"hosts", V::fromArray({V::fromMap({{"hostId", str("A")}, {"name", str("Alpha")}}),
                                                   V::fromMap({{"hostId", str("B")}})})},
                           {"selectedHostId", str("B")}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return f.model->profiles().size() == 3; }, deadline));
        // The running client stays; the next tick asks it for the session list.
        EXPECT_EQ(f.model->remote(), client);
    }
    const QList<ConnectionSettings> merged = f.model->profiles();
    EXPECT_EQ(merged[0].profileID, relayLevel.profileID);
    EXPECT_EQ(merged[0].hostID, "B");
    EXPECT_EQ(merged[1], other);
    EXPECT_EQ(merged[2].hostID, "A");
    EXPECT_EQ(merged[2].hostName, "Alpha");
    EXPECT_EQ(f.model->activeProfileID(), relayLevel.profileID);
    EXPECT_EQ(f.defaults.stringValue("activeMacConnection"), vl::UUIDText::string(relayLevel.profileID));
    EXPECT_EQ(MacConnectionStore(f.service).load().profiles(), merged);

    // The same list again merges to the same profiles: nothing is saved or published.
    QSignalSpy profilesChanged(f.model.get(), &ControlCenterModel::profilesChanged);
    MacConnectionStore(f.service).save({other});
    peer->sendControl({{"t", str("host_list_result")},
                       {"hosts", V::fromArray({V::fromMap({{"hostId", str("A")}, {"name", str("Alpha")}}),
                                               V::fromMap({{"hostId", str("B")}})})},
                       {"selectedHostId", str("B")}});
    peer->sendControl({{"t", str("session_list_result")}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.model->state() == LoadState::ready(); }, deadline));
    EXPECT_EQ(profilesChanged.count(), 0);
    EXPECT_EQ(MacConnectionStore(f.service).load().profiles(), QList<ConnectionSettings>{other});
}

TEST(ControlCenterModel, SavedSelectionIsRestoredOnlyForALoadedProfile) {
    const ConnectionSettings a = lanProfile("ws://10.0.0.1:9000", "a");
    for (const QString& saved :
         {QStringLiteral("local"), QStringLiteral("not-a-uuid"), vl::UUIDText::string(QUuid::createUuid())}) {
        ModelFixture f;
        f.defaults.setValue("activeMacConnection", saved);
        ControlCenterModel::Options o = f.options();
        o.startServices = false;
        o.loadConnections = [a] { return QList<ConnectionSettings>{a}; };
        ControlCenterModel model(std::move(o));
        EXPECT_TRUE(model.loadingConnections());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model.loadingConnections(); }, deadline));
        EXPECT_EQ(model.profiles(), QList<ConnectionSettings>{a});
        EXPECT_EQ(model.activeProfileID(), std::nullopt) << saved.toStdString();
    }
}

TEST(ControlCenterModel, EmptyStoreIsSeededWithTheCompanionProfile) {
    ModelFixture f;
    QFile settings(f.folder.filePath("settings.json"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(R"({"middle":"ws://10.0.0.5:7000","secret":"s3"})");
    settings.close();
    ControlCenterModel::Options o = f.options();
    o.startServices = false;
    ControlCenterModel model(std::move(o));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.loadingConnections(); }, deadline));
    ASSERT_EQ(model.profiles().size(), 1);
    EXPECT_EQ(model.profiles()[0].secret, "s3");
    EXPECT_EQ(model.activeProfileID(), std::nullopt);
    EXPECT_EQ(MacConnectionStore(f.service).load().profiles(), model.profiles());
}

TEST(ControlCenterModel, WithoutServicesNothingConnectsAndTheContextDocumentIsTheList) {
    ModelFixture f;
    ControlCenterModel::Options o = f.options();
    o.startServices = false;
    o.loadLocalAgents = nullptr;
    o.profiles = QList<ConnectionSettings>{f.server.profile(ConnectionMode::direct)};
    ControlCenterModel model(std::move(o));
    EXPECT_FALSE(model.loadingConnections());
    EXPECT_EQ(model.state(), LoadState::error("Host context is unavailable"));
    EXPECT_EQ(model.phoneHubStatus(), "Checking Phone / Watch Hub");
    EXPECT_FALSE(model.peer().file().has_value());

    QFile context(f.folder.filePath("context.json"));
    ASSERT_TRUE(context.open(QIODevice::WriteOnly));
    context.write(R"({"generatedAt":1700000000500,"records":[
        {"sessionId":"1","source":"pty","status":"done","lastSeenAt":1,"statusChangedAt":0,"present":true},
        {"sessionId":"2","source":"pty","status":"waiting","lastSeenAt":1,"statusChangedAt":0,"present":true},
        {"sessionId":"3","source":"pty","status":"waiting","lastSeenAt":1,"statusChangedAt":0,"present":false}]})");
    context.close();
    model.refresh();
    EXPECT_EQ(model.state(), LoadState::ready());
    ASSERT_EQ(model.agents().size(), 2);
    EXPECT_EQ(model.agents()[0].sessionId, "2");
    EXPECT_EQ(model.generatedAt(), QDateTime::fromMSecsSinceEpoch(1700000000500, Qt::UTC));
    EXPECT_EQ(f.server.connectionCount(), 0);
}

// ---- a keyring that cannot be read: run in a session of its own ----------------------------------

TEST(ControlCenterModelInOwnSession, LockedKeyringIsTheSettingsErrorAndNothingIsSaved) {
    if (!vltest::isChild("model-locked"))
        GTEST_SKIP() << "runs only as the child process of ControlCenterModel.LockedKeyring";
    ModelFixture f;
    const ConnectionSettings saved = lanProfile("ws://10.0.0.1:9000", "a");
    MacConnectionStore(f.service).save({saved});
    // A companion profile that would seed an empty store must not be written either.
    QFile settings(f.folder.filePath("settings.json"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(R"({"middle":"ws://10.0.0.5:7000","secret":"s3"})");
    settings.close();

    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.registerService("org.gnome.keyring.SystemPrompter"));
    ASSERT_TRUE(bus.registerService("org.gnome.keyring.PrivatePrompter"));
    QDBusInterface secrets("org.freedesktop.secrets", "/org/freedesktop/secrets",
                           "org.freedesktop.Secret.Service");
    const QDBusReply<QDBusObjectPath> alias = secrets.call("ReadAlias", QStringLiteral("default"));
    ASSERT_TRUE(alias.isValid());
    ASSERT_EQ(secrets.call("Lock", QVariant::fromValue(QList<QDBusObjectPath>{alias.value()})).type(),
              QDBusMessage::ReplyMessage);

    ControlCenterModel::Options o = f.options();
    o.startServices = false;
    ControlCenterModel model(std::move(o));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.loadingConnections(); }, 60000));
    EXPECT_EQ(model.settingsError(), "Unable to access saved connections in the keyring (-25308).");
    EXPECT_TRUE(model.profiles().isEmpty());
    EXPECT_EQ(model.activeProfileID(), std::nullopt);
}

TEST(ControlCenterModel, LockedKeyring) {
    const auto child = vltest::runChildTestInOwnSession(
        "ControlCenterModelInOwnSession.LockedKeyringIsTheSettingsErrorAndNothingIsSaved", "model-locked");
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

// ---- notification taps ----------------------------------------------------------------------------

namespace {

struct OpenedSession {
    AgentRecord agent;
    std::optional<ConnectionSettings> profile;
    std::optional<vl::MacNotificationRoute> route;
};

vl::MacNotificationRoute routeTo(const ConnectionSettings& profile, const QString& sessionID) {
    vl::MacNotificationRoute route;
    route.profileID = profile.profileID;
    route.endpoint = vl::MacNotificationRoute::endpointOf(profile);
    route.sessionID = sessionID;
    route.source = "pty";
    route.name = "Agent " + sessionID;
    return route;
}

} // namespace

TEST(ControlCenterModel, TapsThatArriveWhileProfilesLoadOpenInOrderOnceLoaded) {
    ModelFixture f;
    // The coordinator owns its notification centre.
    vl::MacNotificationCoordinator coordinator(new vl::Notifications, &f.defaults);
    const ConnectionSettings a = lanProfile("ws://10.0.0.1:9000", "a");
    const ConnectionSettings b = lanProfile("ws://10.0.0.2:9000", "b");
    coordinator.pending = {routeTo(a, "s1")};

    // The keychain answers only when the test says so.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    ControlCenterModel::Options o = f.options();
    o.startServices = false;
    o.notifications = &coordinator;
    o.loadConnections = [released, a, b] {
        released.wait();
        return QList<ConnectionSettings>{a, b};
    };
    ControlCenterModel model(std::move(o));
    QList<OpenedSession> opened;
    model.setSessionOpener([&](const AgentRecord& agent, const std::optional<ConnectionSettings>& profile,
                               const std::optional<vl::MacNotificationRoute>& route) {
        opened.append({agent, profile, route});
    });
    EXPECT_TRUE(coordinator.pending.isEmpty());
    // A tap during the load waits behind the first one.
    coordinator.routeHandler(routeTo(b, "s2"));
    QTest::qWait(50);
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(model.notificationError(), std::nullopt);

    release->set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened.size() == 2; }, deadline));
    EXPECT_EQ(opened[0].agent.sessionId, "s1");
    EXPECT_EQ(opened[0].agent.name, "Agent s1");
    EXPECT_EQ(opened[0].agent.status, "ready");
    EXPECT_EQ(opened[0].profile, a);
    EXPECT_EQ(opened[1].agent.sessionId, "s2");
    EXPECT_EQ(opened[1].profile, b);
    EXPECT_EQ(opened[1].route, routeTo(b, "s2"));
    // The last tap's profile is the selected one.
    EXPECT_EQ(model.activeProfileID(), b.profileID);

    // After the load a tap for a deleted profile is refused with the route's text.
    coordinator.routeHandler(routeTo(lanProfile("ws://10.0.0.3:9000", "c"), "s3"));
    EXPECT_EQ(model.notificationError(), "此通知的连接源已被删除，请重新添加连接后从会话列表打开。");
    EXPECT_EQ(opened.size(), 2);
}

TEST(ControlCenterModel, LocalTapsNeedTheSessionStillListed) {
    ModelFixture f;
    // The coordinator owns its notification centre.
    vl::MacNotificationCoordinator coordinator(new vl::Notifications, &f.defaults);
    ControlCenterModel::Options o = f.options();
    o.startServices = false;
    o.notifications = &coordinator;
    o.profiles = QList<ConnectionSettings>();
    o.loadLocalAgents = nullptr;
    ControlCenterModel model(std::move(o));
    QList<OpenedSession> opened;
    model.setSessionOpener([&](const AgentRecord& agent, const std::optional<ConnectionSettings>& profile,
                               const std::optional<vl::MacNotificationRoute>& route) {
        opened.append({agent, profile, route});
    });
    vl::MacNotificationRoute route;
    route.endpoint = vl::MacNotificationRoute::localEndpoint;
    route.sessionID = "s1";
    route.source = "pty";
    route.createdAt = 100;

    // No context document: unreadable.
    model.openNotification(route);
    EXPECT_EQ(model.notificationError(), "无法读取此通知的本机会话，请检查 Host 是否在线。");

    QFile context(f.folder.filePath("context.json"));
    ASSERT_TRUE(context.open(QIODevice::WriteOnly));
    context.write(R"({"generatedAt":1,"records":[
        {"sessionId":"s1","source":"pty","status":"done","lastSeenAt":1,"statusChangedAt":0,"present":true,"createdAt":99},
        {"sessionId":"h1","source":"herdr","status":"done","lastSeenAt":1,"statusChangedAt":0,"present":true}]})");
    context.close();
    // A recreated session (other creation time) is refused.
    model.openNotification(route);
    EXPECT_EQ(model.notificationError(), "此通知的会话已结束或已更换，请从会话列表打开。");
    EXPECT_TRUE(opened.isEmpty());
    // A Herdr pane matches by id, source and presence alone.
    route.sessionID = "h1";
    route.source = "herdr";
    route.createdAt = std::nullopt;
    model.openNotification(route);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].agent.source, "herdr");
    EXPECT_EQ(opened[0].profile, std::nullopt);
}

// The failure is the desktop's own alert, never a notification error with a notification's title.
TEST(ControlCenterModelDesktop, WithoutAProfileOrLocalSettingsNoDesktopOpensAndItsOwnAlertSaysWhy) {
    ModelFixture fixture;
    ControlCenterModel::Options options = fixture.options();
    options.startServices = false;
    options.profiles = QList<ConnectionSettings>();
    QStringList alerts;
    options.presentAlert = [&alerts](const QString& text, const QString& informative) {
        alerts << text + "|" + informative;
    };
    ControlCenterModel model(std::move(options));
    model.openDesktop();
    EXPECT_EQ(alerts, QStringList{ControlCenterModel::desktopProfileErrorText + "|"});
    EXPECT_EQ(model.notificationError(), std::nullopt);
    EXPECT_EQ(model.desktops().count(), 0);
}
