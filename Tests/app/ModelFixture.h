#pragma once

// A model with services on against the test relay, shared by the model's tests.
#include "Support/ChildTestProcess.h"
#include "Support/QtPrinters.h"
#include "Support/TestRelayServer.h"
#include "app/ControlCenterModel.h"
#include "chat/MacNotificationCoordinator.h"
#include "connections/ConnectionFailure.h"
#include "platform/Notifications.h"
#include "platform/UUIDText.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <future>

#include <gtest/gtest.h>

using vl::AgentRecord;
using vl::ConnectionFailure;
using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::ControlCenterModel;
using vl::MacConnectionStore;
using vl::MessagePackValue;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;
using LoadState = vl::ControlCenterModel::LoadState;
using Map = vl::MessagePackValue::Map;
using V = vl::MessagePackValue;

namespace vl {
inline void PrintTo(const ControlCenterModel::LoadState& state, std::ostream* out) {
    *out << int(state.kind()) << " " << state.message().toStdString();
}
} // namespace vl

namespace modeltest {

inline constexpr int deadline = 60000;
inline const QString disconnectedText = QStringLiteral("连接已断开，请检查服务器和 Host 是否在线。");

inline V str(const QString& text) {
    return V::fromString(text);
}

inline V sessions(std::initializer_list<std::pair<const char*, const char*>> idsAndStatuses) {
    V::Array array;
    for (const auto& [id, status] : idsAndStatuses)
        array.append(V::fromMap({{"sessionId", str(id)}, {"command", str("zsh")}, {"status", str(status)}}));
    return V::fromArray(array);
}

inline ConnectionSettings lanProfile(const QString& url, const QString& hostID) {
    return ConnectionSettings(QUuid::createUuid(), url, hostID, "s", "", "", std::nullopt);
}

inline QString uniqueService() {
    return QStringLiteral("dev.vantraloom.test.model.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

inline V topologyNode(const char* id, const char* role) {
    return V::fromMap(
        {{"id", str(id)}, {"role", str(role)}, {"name", str(id)}, {"connections", V::fromInt(1)}});
}

inline Map validTopology() {
    return {{"t", str("relay_topology")},
            {"relayId", str("r")},
            {"selfNodeId", str("c")},
            {"generatedAt", V::fromInt(1)},
            {"nodes", V::fromArray({topologyNode("r", "relay"), topologyNode("c", "client")})},
            {"edges", V::fromArray({V::fromMap({{"from", str("c")}, {"to", str("r")}})})},
            {"truncated", V::fromBool(false)}};
}

// A model with services on against the test relay: its clock and its defaults belong to the test,
// its tick runs only when the test calls refresh().
struct ModelFixture {
    QTemporaryDir folder;
    TestRelayServer server;
    vl::UserDefaults defaults{folder.filePath("defaults.ini")};
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    QString service = uniqueService();
    std::unique_ptr<ControlCenterModel> model;

    ModelFixture() {
        // Host monitors keep connections of their own; the tests of monitoring turn them on.
        defaults.setValue("agentNotificationsEnabled", false);
    }

    ControlCenterModel::Options options() {
        ControlCenterModel::Options o;
        o.contextPath = folder.filePath("context.json");
        o.startServices = true;
        o.connectionStore = MacConnectionStore(service);
        o.cliSettingsPath = folder.filePath("settings.json");
        o.clock = [this] { return now; };
        o.defaults = &defaults;
        o.refreshInterval = std::chrono::hours(1);
        o.environment = QMap<QString, QString>();
        // A local loader keeps the hub probe and the context document out of these tests.
        o.loadLocalAgents = [] { return QList<AgentRecord>(); };
        return o;
    }

    // Loads `profiles` as the saved list with the first one selected, and waits for the load.
    void start(const QList<ConnectionSettings>& profiles, ControlCenterModel::Options o) {
        defaults.setValue("activeMacConnection", vl::UUIDText::string(profiles.first().profileID));
        o.loadConnections = [profiles] { return profiles; };
        model = std::make_unique<ControlCenterModel>(std::move(o));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->loadingConnections(); }, deadline));
    }
    void start(const QList<ConnectionSettings>& profiles) { start(profiles, options()); }

    TestRelayConnection* connectedPeer() {
        TestRelayConnection* peer = server.waitForConnection(deadline);
        if (peer && !peer->waitForHello(deadline))
            return nullptr;
        return peer;
    }

    void tickAt(qint64 msAfterNow) {
        now = now.addMSecs(msAfterNow);
        model->refresh();
    }
};

} // namespace modeltest

using namespace modeltest;
