#include "lan/MacLANServices.h"

#include "LANTestSupport.h"
#include "Support/Printers.h"
#include "Support/ScopedEnvironment.h"

#include <QFileInfo>
#include <gtest/gtest.h>

using namespace vl;
using namespace vl::test;
using Phase = MacLANService::Phase;

namespace {

class LANServicesFixture : public ::testing::Test {
protected:
    FakeRuntime runtime;
    QTemporaryDir folder;

    std::unique_ptr<MacLANServices> make() {
        auto services = std::make_unique<MacLANServices>(runtime.path(), folder.path());
        for (MacLANService* service : {&services->relay(), &services->sharing()}) {
            service->recorder = [](const QString&, const AppDiagnostics::Fields&) {};
            service->stopGrace = std::chrono::milliseconds(100);
        }
        return services;
    }
    void writeFile(const QString& name, const QByteArray& bytes) {
        QFile file(folder.path() + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QByteArray readFile(const QString& name) {
        QFile file(folder.path() + "/" + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    }
    static void ready(MacLANService& service) {
        service.consume(json({{"event", "ready"}, {"pairing", pairingLink()}}) + "\n", service.generation());
    }
    static void waitStopped(MacLANService& service) {
        ASSERT_TRUE(waitUntil([&] { return service.phase() == Phase::stopped; }));
    }
};

const LANEndpointConfiguration relayEndpoint{"192.168.1.20", 8443, "", true};

} // namespace

TEST_F(LANServicesFixture, LegacyFileIsConvertedWithoutWriting) {
    struct Case {
        QByteArray legacy;
        std::optional<LANEndpointConfiguration> relay;
        std::optional<LANSharingConfiguration> sharing;
    };
    const LANEndpointConfiguration withPassword{"10.0.0.5", 9000, "pw", true};
    const LANEndpointConfiguration without{"10.0.0.5", 9000, "", true};
    const QList<Case> cases = {
        {R"({"address":"10.0.0.5","port":9000,"password":"pw","mode":"join"})", std::nullopt,
         LANSharingConfiguration{LANSharingRoute::remote, withPassword}},
        {R"({"address":"10.0.0.5","port":9000,"password":"pw","mode":"relay","shareLocalHost":false})",
         withPassword, std::nullopt},
        {R"({"address":"10.0.0.5","port":9000,"mode":"relay"})", without,
         LANSharingConfiguration{LANSharingRoute::local, without}},
        {R"({"address":"10.0.0.5","port":9000,"mode":"direct","shareLocalHost":false})", without,
         LANSharingConfiguration{LANSharingRoute::local, without}},
        {R"({"address":"10.0.0.5","port":9000})", without,
         LANSharingConfiguration{LANSharingRoute::local, without}},
        {R"({"address":"10.0.0.5"})", std::nullopt, std::nullopt},
        {"not json", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legacy.toStdString());
        writeFile("connection.json", c.legacy);
        const auto services = make();
        EXPECT_EQ(services->configuration(), (LANServicesConfiguration{1, c.relay, c.sharing}));
        EXPECT_TRUE(services->configurationReadable());
        EXPECT_FALSE(QFileInfo::exists(services->file()));
    }
}

TEST_F(LANServicesFixture, OtherVersionIsKeptByteForByteAndNothingStarts) {
    const QByteArray saved =
        R"({"version":2,"relay":{"address":"192.168.1.20","port":8443,"password":"x","enabled":true}})";
    writeFile("services.json", saved);
    const auto services = make();
    EXPECT_EQ(services->configuration().version, 2);
    EXPECT_EQ(services->message(), MacLANServices::unreadableMessage);
    services->resumeSavedServices();
    services->startRelay(relayEndpoint);
    services->startSharing(LANSharingRoute::remote, relayEndpoint);
    services->stopSharing();
    services->stopRelay();
    EXPECT_EQ(services->relay().phase(), Phase::stopped);
    EXPECT_EQ(services->sharing().phase(), Phase::stopped);
    EXPECT_EQ(services->message(), MacLANServices::unreadableMessage);
    EXPECT_EQ(readFile("services.json"), saved);
}

TEST_F(LANServicesFixture, ReadyChildsPasswordIsSavedPrivately) {
    const auto services = make();
    services->startRelay(relayEndpoint);
    ASSERT_EQ(services->relay().phase(), Phase::starting);
    EXPECT_FALSE(runtime.configuration().contains("password"));
    ready(services->relay());
    EXPECT_EQ(services->configuration().relay,
              (LANEndpointConfiguration{"192.168.1.20", 8443, "s3cret", true}));
    EXPECT_EQ(LANServicesConfiguration::decode(readFile("services.json")), services->configuration());
    EXPECT_EQ(QFileInfo(services->file()).permissions(),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    services->stopForTermination();
    waitStopped(services->relay());
    EXPECT_TRUE(services->configuration().relay->enabled);
}

TEST_F(LANServicesFixture, ResumeStartsRelayThenLocalSharingAndGuardsTheRelay) {
    LANServicesConfiguration saved;
    saved.relay = LANEndpointConfiguration{"192.168.1.20", 8443, "s3cret", true};
    saved.sharing = LANSharingConfiguration{LANSharingRoute::local, {"192.168.1.20", 8443, "s3cret", true}};
    writeFile("services.json", saved.encoded());
    const auto services = make();
    services->resumeSavedServices();
    EXPECT_EQ(services->relay().phase(), Phase::starting);
    EXPECT_EQ(services->sharing().phase(), Phase::stopped);
    ready(services->relay());
    EXPECT_EQ(services->sharing().phase(), Phase::starting);
    EXPECT_TRUE(services->sharingUsesLocalRelay());

    services->stopRelay();
    EXPECT_EQ(services->message(),
              QStringLiteral("本机共享正在使用此中转。请先停止共享，或改用另一台中转机。"));
    EXPECT_EQ(services->relay().phase(), Phase::ready);
    services->stopSharing();
    services->stopRelay();
    EXPECT_EQ(services->relay().phase(), Phase::ready);
    waitStopped(services->sharing());
    services->stopRelay();
    EXPECT_FALSE(services->message());
    waitStopped(services->relay());
    const auto file = LANServicesConfiguration::decode(readFile("services.json"));
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->relay->enabled);
    EXPECT_FALSE(file->sharing->endpoint.enabled);
}

TEST_F(LANServicesFixture, LocalSharingNeedsAReadyRelay) {
    const auto services = make();
    services->startRelay(relayEndpoint);
    services->startSharing(LANSharingRoute::local, {});
    EXPECT_EQ(services->message(), QStringLiteral("请先开启本机中转服务，再通过它共享本机。"));
    EXPECT_EQ(services->sharing().phase(), Phase::stopped);
    // Remote sharing to this computer's own relay address still goes through it.
    ready(services->relay());
    services->startSharing(LANSharingRoute::remote, {"192.168.1.20", 8443, "", true});
    EXPECT_TRUE(services->sharingUsesLocalRelay());
    services->stopForTermination();
    waitStopped(services->relay());
    waitStopped(services->sharing());
}

TEST_F(LANServicesFixture, SavedLocalSharingWithoutRelayIsNotResumed) {
    LANServicesConfiguration saved;
    saved.relay = LANEndpointConfiguration{"192.168.1.20", 8443, "s3cret", false};
    saved.sharing = LANSharingConfiguration{LANSharingRoute::local, {"192.168.1.20", 8443, "s3cret", true}};
    writeFile("services.json", saved.encoded());
    const auto services = make();
    services->resumeSavedServices();
    EXPECT_EQ(services->relay().phase(), Phase::stopped);
    EXPECT_EQ(services->sharing().phase(), Phase::stopped);
    EXPECT_EQ(services->message(), QStringLiteral("本机共享依赖的中转未开启，尚未自动恢复共享。"));
    EXPECT_EQ(readFile("services.json"), saved.encoded());
}

// The LAN folder is the application's data folder's "LAN". Services saved by earlier versions in
// ~/.vantraloom/LAN are carried over once, when the data folder holds none of its own.
TEST(LANServicesFolder, LivesInTheDataFolderAndTakesOverEarlierSavedServices) {
    LANServicesConfiguration earlier;
    earlier.relay = LANEndpointConfiguration{"192.168.1.20", 8443, "old", true};
    LANServicesConfiguration current;
    current.sharing = LANSharingConfiguration{LANSharingRoute::remote, {"relay-1.local", 7400, "new", true}};
    const QByteArray unreadable; // a folder stands where the file should be
    struct Case {
        const char* name;
        std::optional<QByteArray> previous; // in ~/.vantraloom/LAN
        std::optional<QByteArray> saved;    // in the data folder
        LANServicesConfiguration loaded;
        std::optional<QByteArray> written; // what the data folder holds afterwards
        bool readable;
    };
    const QList<Case> cases = {
        {"carried over", earlier.encoded(), std::nullopt, earlier, earlier.encoded(), true},
        {"already moved", earlier.encoded(), current.encoded(), current, current.encoded(), true},
        {"nothing saved", std::nullopt, std::nullopt, {}, std::nullopt, true},
        {"earlier unreadable", unreadable, std::nullopt, {}, std::nullopt, false},
    };
    FakeRuntime runtime;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        vltest::ScopedEnvironment environment;
        environment.set("HOME", home.path().toUtf8());
        environment.set("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
        const QString previous = home.path() + "/.vantraloom/LAN";
        const QString folder = home.path() + "/data/VantraLoom/LAN";
        const auto place = [](const QString& directory, const std::optional<QByteArray>& bytes) {
            if (!bytes)
                return;
            QDir().mkpath(directory);
            QFile file(directory + "/services.json");
            if (bytes->isNull())
                QDir().mkpath(file.fileName());
            else if (file.open(QIODevice::WriteOnly))
                file.write(*bytes);
        };
        place(previous, c.previous);
        place(folder, c.saved);

        MacLANServices services(runtime.path());
        EXPECT_EQ(services.file(), folder + "/services.json");
        EXPECT_EQ(services.sharing().storageDirectory(), folder);
        EXPECT_EQ(services.relay().storageDirectory(), folder + "/relay");
        EXPECT_EQ(services.configurationReadable(), c.readable);
        if (c.readable)
            EXPECT_EQ(services.configuration(), c.loaded);
        else
            EXPECT_EQ(services.message(), MacLANServices::unreadableMessage);
        QFile written(services.file());
        EXPECT_EQ(written.open(QIODevice::ReadOnly) ? std::optional(written.readAll()) : std::nullopt,
                  c.written);
        if (c.written && !c.saved) {
            EXPECT_EQ(written.permissions(),
                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        }
        // The earlier file stays as it was.
        QFile kept(previous + "/services.json");
        if (c.previous && !c.previous->isNull()) {
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_EQ(kept.readAll(), *c.previous);
        }
    }
}
