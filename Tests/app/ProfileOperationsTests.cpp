#include "ModelFixture.h"
#include "Support/HostnamedStandIn.h"
#include "Support/PrivateBus.h"
#include "app/ControlCenterCLISource.h"
#include "infrastructure/AppDiagnostics.h"
#include "platform/HostInformation.h"
#include "platform/PlatformFailure.h"

#include <QSysInfo>

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A loaded model without services over the real Secret Service.
std::unique_ptr<ControlCenterModel> loadedModel(ModelFixture& f, const QList<ConnectionSettings>& saved) {
    MacConnectionStore(f.service).save(saved);
    ControlCenterModel::Options o = f.options();
    o.startServices = false;
    auto model = std::make_unique<ControlCenterModel>(std::move(o));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !model->loadingConnections(); }, deadline));
    return model;
}

qint64 failureCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const vl::PlatformFailure& failure) {
        EXPECT_EQ(failure.error().domain(), "Connection");
        return failure.error().code();
    }
    ADD_FAILURE() << "no failure";
    return 0;
}

QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

TEST(ProfileOperations, SelectResetsTheListAndIgnoresUnknownIdsAndTheLoad) {
    ModelFixture f;
    const ConnectionSettings a = lanProfile("ws://10.0.0.1:9000", "a");
    auto model = loadedModel(f, {a});

    model->selectProfile(QUuid::createUuid());
    EXPECT_EQ(model->activeProfileID(), std::nullopt);
    model->selectProfile(a.profileID);
    EXPECT_EQ(model->activeProfileID(), a.profileID);
    EXPECT_EQ(model->state(), LoadState::loading());
    EXPECT_EQ(model->phoneHubStatus(), "正在连接");
    // Without services nothing is written.
    EXPECT_FALSE(f.defaults.contains("activeMacConnection"));
    model->selectProfile(std::nullopt);
    EXPECT_EQ(model->phoneHubStatus(), "Checking Phone / Watch Hub");
    EXPECT_EQ(model->activeProfileID(), std::nullopt);

    // While the profiles load a selection is ignored and saving fails with code 2.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    ControlCenterModel::Options o = f.options();
    o.startServices = false;
    o.loadConnections = [released, a] {
        released.wait();
        return QList<ConnectionSettings>{a};
    };
    ControlCenterModel loading(std::move(o));
    loading.selectProfile(std::nullopt);
    EXPECT_EQ(loading.state(), LoadState::loading());
    EXPECT_EQ(failureCode([&] { loading.saveProfile(a, false); }), ControlCenterModel::profilesLoading);
    EXPECT_EQ(failureCode([&] { loading.removeProfile(a.profileID); }), ControlCenterModel::profilesLoading);
    try {
        loading.saveProfile(a, false);
    } catch (const vl::PlatformFailure& failure) {
        EXPECT_EQ(failure.description(),
                  "正在等待读取密钥环中的连接，请解锁电脑并处理密钥环提示。内网服务可独立运行。");
    }
    release->set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !loading.loadingConnections(); }, deadline));
}

TEST(ProfileOperations, SaveValidatesStoresAndSelectsOnRequest) {
    ModelFixture f;
    const ConnectionSettings a = lanProfile("ws://10.0.0.1:9000", "a");
    auto model = loadedModel(f, {a});

    ConnectionSettings invalid = lanProfile("http://nope", "x");
    ASSERT_TRUE(invalid.validationError().has_value());
    try {
        model->saveProfile(invalid, true);
        ADD_FAILURE() << "an invalid profile was saved";
    } catch (const vl::PlatformFailure& failure) {
        EXPECT_EQ(failure.error().code(), ControlCenterModel::invalidProfile);
        EXPECT_EQ(failure.description(), *invalid.validationError());
    }

    const ConnectionSettings b = lanProfile(" ws://10.0.0.2:9000 ", "b");
    const ConnectionSettings stored = model->saveProfile(b, false);
    EXPECT_EQ(stored.relayURL, "ws://10.0.0.2:9000");
    EXPECT_EQ(model->profiles().size(), 2);
    EXPECT_EQ(model->activeProfileID(), std::nullopt);
    EXPECT_EQ(MacConnectionStore(f.service).load().profiles(), model->profiles());

    ConnectionSettings edited = stored;
    edited.secret = "changed";
    model->saveProfile(edited, true);
    EXPECT_EQ(model->activeProfileID(), b.profileID);
    EXPECT_EQ(model->profiles()[1].secret, "changed");
    vl::AppDiagnostics::shared().finishPendingWrites();
    QFile log(QDir(vl::AppDiagnostics::directory()).filePath("diagnostics.jsonl"));
    if (log.open(QIODevice::ReadOnly)) {
        EXPECT_TRUE(log.readAll().contains("configuration.saved"));
    }
}

TEST(ProfileOperations, RemovingTheActiveProfileSelectsThisComputer) {
    ModelFixture f;
    const ConnectionSettings a = lanProfile("ws://10.0.0.1:9000", "a");
    const ConnectionSettings b = lanProfile("ws://10.0.0.2:9000", "b");
    auto model = loadedModel(f, {a, b});
    model->selectProfile(a.profileID);
    model->removeProfile(a.profileID);
    EXPECT_EQ(model->profiles(), QList<ConnectionSettings>{b});
    EXPECT_EQ(model->activeProfileID(), std::nullopt);
    EXPECT_EQ(MacConnectionStore(f.service).load().profiles(), QList<ConnectionSettings>{b});
    // An unknown id rewrites the unchanged list.
    model->removeProfile(QUuid::createUuid());
    EXPECT_EQ(model->profiles(), QList<ConnectionSettings>{b});
}

TEST(ProfileOperations, CompanionSettingsFileImportExportAndLocalPairing) {
    ModelFixture f;
    auto model = loadedModel(f, {});
    const QString defaultFile = f.folder.filePath("settings.json");
    QFile file(defaultFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"middle":"ws://10.0.0.5:7000","secret":"s3"})");
    file.close();

    const ConnectionSettings imported = model->importCLIConnection(std::nullopt);
    EXPECT_EQ(imported.secret, "s3");
    EXPECT_EQ(model->activeProfileID(), imported.profileID);

    // Export writes the active profile's secret into the file.
    ConnectionSettings changed = imported;
    changed.secret = "rotated";
    model->saveProfile(changed, true);
    model->exportCLIConnection();
    EXPECT_EQ(QJsonDocument::fromJson(readText(defaultFile).toUtf8()).object().value("secret").toString(),
              "rotated");

    // Pairing: a code whose profile is saved, selected and written to the settings file.
    const QString code = model->createLocalCLIPairing();
    EXPECT_TRUE(code.startsWith("vl1_"));
    ASSERT_TRUE(model->activeProfile().has_value());
    EXPECT_FALSE(model->activeProfile()->hostName.isEmpty());
    EXPECT_EQ(QJsonDocument::fromJson(readText(defaultFile).toUtf8()).object().value("secret").toString(),
              model->activeProfile()->secret);
}

TEST(ProfileOperations, TopologyHostTakesTheNodesName) {
    ModelFixture f;
    auto model = loadedModel(f, {});
    const ConnectionSettings base = lanProfile("ws://10.0.0.1:9000", "");
    vl::RelayTopology topology;
    topology.nodes = {{"h", vl::RelayTopology::Node::Role::host, "Build box", QString("box-1"), 1}};
    model->connectTopologyHost("box-1", base, topology);
    ASSERT_TRUE(model->activeProfile().has_value());
    EXPECT_EQ(model->activeProfile()->hostID, "box-1");
    EXPECT_EQ(model->activeProfile()->hostName, "Build box");
    EXPECT_NE(model->activeProfile()->profileID, base.profileID);
    model->connectTopologyHost("box-2", base, std::nullopt);
    EXPECT_EQ(model->activeProfile()->hostID, "box-2");
    EXPECT_EQ(model->activeProfile()->hostName, base.hostName);
}

// Runs as a child of the next test, whose system bus has the stand-in as its only hostnamed.
TEST(LocalPairingBesideASlowHostnamed, NamesThisComputerWithoutWaiting) {
    if (!vltest::isChild(QStringLiteral("slow-hostnamed"))) {
        GTEST_SKIP() << "runs only as the child process of "
                        "ProfileOperations.LocalPairingNeverWaitsForTheComputersName";
    }
    vltest::HostnamedStandIn hostnamed(qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"));
    ASSERT_TRUE(hostnamed.registered);
    ModelFixture f;
    auto model = loadedModel(f, {});
    // What the companion-tool page calls when the user asks for a new pairing.
    vl::ControlCenterCLISource page(*model);
    const auto pairedName = [&]() -> std::optional<QString> {
        page.createLocalCLIPairing();
        return model->activeProfile() ? std::optional(model->activeProfile()->hostName) : std::nullopt;
    };
    const QString hostName = QSysInfo::machineHostName().trimmed();
    // Pairings made while hostnamed holds the name go under the machine's host name.
    hostnamed.expectUsesNeverWait(pairedName, hostName.isEmpty() ? QStringLiteral("本机电脑") : hostName,
                                  QStringLiteral("Stand-in Laptop"));
}

TEST(ProfileOperations, LocalPairingNeverWaitsForTheComputersName) {
    const auto child = vltest::runChildTest(
        QStringLiteral("LocalPairingBesideASlowHostnamed.NamesThisComputerWithoutWaiting"),
        QStringLiteral("slow-hostnamed"),
        {{QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), vltest::busWithoutServicesAddress()}});
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

// Runs as a child of the next test: a first start, with no profiles and no Host connection made,
// on a system bus whose hostnamed knows a pretty name and gives it at once.
TEST(FirstLocalPairingBesideHostnamed, NamesThisComputerWithItsPrettyName) {
    if (!vltest::isChild(QStringLiteral("answering-hostnamed"))) {
        GTEST_SKIP() << "runs only as the child process of "
                        "ProfileOperations.TheFirstLocalPairingNamesThisComputerWithItsPrettyName";
    }
    vltest::HostnamedStandIn hostnamed(qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"));
    ASSERT_TRUE(hostnamed.registered);
    hostnamed.release(QStringLiteral("Stand-in Laptop"));
    ModelFixture f;
    // The application starts as it does for the user: with its services.
    ControlCenterModel model(f.options());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.loadingConnections(); }, deadline));
    ASSERT_TRUE(model.profiles().isEmpty());

    // The start asked hostnamed, and its answer is in before the user gets to the pairing.
    const bool asked = QTest::qWaitFor([&] { return hostnamed.reads == 1; }, deadline);
    EXPECT_TRUE(asked) << "nothing asked hostnamed for this computer's name";
    if (asked) {
        ASSERT_TRUE(
            QTest::qWaitFor([] { return vl::HostInformation::cachedLocalizedName().has_value(); }, deadline));
    }
    vl::ControlCenterCLISource page(model);
    page.createLocalCLIPairing();
    ASSERT_TRUE(model.activeProfile().has_value());
    EXPECT_EQ(model.activeProfile()->hostName, "Stand-in Laptop");
    EXPECT_EQ(hostnamed.reads, 1);
}

TEST(ProfileOperations, TheFirstLocalPairingNamesThisComputerWithItsPrettyName) {
    const auto child = vltest::runChildTest(
        QStringLiteral("FirstLocalPairingBesideHostnamed.NamesThisComputerWithItsPrettyName"),
        QStringLiteral("answering-hostnamed"),
        {{QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), vltest::busWithoutServicesAddress()}});
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}
