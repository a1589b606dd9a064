#include "lan/MacLANServices.h"

#include "LANTestSupport.h"
#include "Support/FolderTree.h"
#include "Support/Printers.h"
#include "Support/ScopedEnvironment.h"
#include "platform/FileManager.h"

#include <QFileInfo>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

using namespace vl;
using namespace vl::test;

namespace vl {
// Failures show the configuration as its file would hold it.
void PrintTo(const LANServicesConfiguration& configuration, std::ostream* out) {
    *out << configuration.encoded().toStdString();
}
} // namespace vl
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

// The LAN folder is the application's data folder's "LAN". The folder that earlier versions kept
// in ~/.vantraloom/LAN (the relay's storage, the sharing child's files, the saved or legacy
// configuration) is carried over whole, once, while the new folder does not exist.
namespace {

struct DataFolders {
    QTemporaryDir home;
    vltest::ScopedEnvironment environment;
    QString earlier = home.path() + "/.vantraloom/LAN";
    QString data = home.path() + "/data/VantraLoom";
    QString folder = data + "/LAN";

    DataFolders() {
        environment.set("HOME", home.path().toUtf8());
        environment.set("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    }
    // What the earlier folder holds besides its configuration: the relay's identity and the peers
    // it trusts, and the sharing child's own files.
    bool writeEarlierStorage() const {
        return vltest::makeFolderWithMode(earlier + "/relay/peers", 0700) &&
               vltest::writeFileWithMode(earlier + "/relay/identity.key", "relay private key", 0600) &&
               vltest::writeFileWithMode(earlier + "/relay/certificate.pem", "relay certificate", 0644) &&
               vltest::writeFileWithMode(earlier + "/relay/peers/trusted.json", R"({"h1":"pin"})", 0600) &&
               vltest::writeFileWithMode(earlier + "/host-id", "host-7", 0600) &&
               vltest::writeFileWithMode(earlier + "/sharing.json", R"({"bridge":"x"})", 0600) &&
               ::chmod(QFile::encodeName(earlier).constData(), 0700) == 0;
    }
    // Hidden leftovers of a copy beside the LAN folder.
    QStringList besideTheFolder() const {
        return QDir(data).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

} // namespace

TEST(LANServicesFolder, TakesOverTheEarlierFolderWholeOnceAndConvertsItsLegacyFile) {
    LANServicesConfiguration earlier;
    earlier.relay = LANEndpointConfiguration{"192.168.1.20", 8443, "old", true};
    LANServicesConfiguration current;
    current.sharing = LANSharingConfiguration{LANSharingRoute::remote, {"relay-1.local", 7400, "new", true}};
    const QByteArray legacy = R"({"address":"10.0.0.5","port":9000,"password":"pw","mode":"join"})";
    const QByteArray unreadable; // a folder stands where the file should be
    struct Case {
        const char* name;
        bool earlierFolder;
        std::optional<QByteArray> earlierSaved; // services.json in ~/.vantraloom/LAN
        bool earlierLegacy;                     // connection.json there
        std::optional<QByteArray> saved;        // the data folder's LAN folder exists, with this file
        bool carried;
        LANServicesConfiguration loaded;
        bool readable;
    };
    const QList<Case> cases = {
        {"carried over", true, earlier.encoded(), false, std::nullopt, true, earlier, true},
        {"legacy file carried and converted",
         true,
         std::nullopt,
         true,
         std::nullopt,
         true,
         {1, std::nullopt, LANSharingConfiguration{LANSharingRoute::remote, {"10.0.0.5", 9000, "pw", true}}},
         true},
        {"already moved", true, earlier.encoded(), true, current.encoded(), false, current, true},
        {"new folder exists without a file", true, earlier.encoded(), false, QByteArray(), false, {}, true},
        {"no earlier folder", false, std::nullopt, false, std::nullopt, false, {}, true},
        {"earlier file unreadable", true, unreadable, false, std::nullopt, true, {}, false},
    };
    FakeRuntime runtime;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataFolders folders;
        if (c.earlierFolder) {
            ASSERT_TRUE(folders.writeEarlierStorage());
        }
        if (c.earlierSaved && c.earlierSaved->isNull()) {
            ASSERT_TRUE(vltest::makeFolderWithMode(folders.earlier + "/services.json", 0700));
        } else if (c.earlierSaved) {
            ASSERT_TRUE(vltest::writeFileWithMode(folders.earlier + "/services.json", *c.earlierSaved, 0600));
        }
        if (c.earlierLegacy) {
            ASSERT_TRUE(vltest::writeFileWithMode(folders.earlier + "/connection.json", legacy, 0600));
        }
        if (c.saved) {
            ASSERT_TRUE(vltest::makeFolderWithMode(folders.folder, 0700));
            if (!c.saved->isEmpty()) {
                ASSERT_TRUE(vltest::writeFileWithMode(folders.folder + "/services.json", *c.saved, 0600));
            }
        }
        const QStringList earlierTree = vltest::folderTree(folders.earlier);
        const QStringList currentTree = vltest::folderTree(folders.folder);

        MacLANServices services(runtime.path());
        EXPECT_EQ(services.file(), folders.folder + "/services.json");
        EXPECT_EQ(services.sharing().storageDirectory(), folders.folder);
        EXPECT_EQ(services.relay().storageDirectory(), folders.folder + "/relay");
        EXPECT_EQ(services.configurationReadable(), c.readable);
        if (c.readable) {
            EXPECT_EQ(services.configuration(), c.loaded);
        } else {
            EXPECT_EQ(services.message(), MacLANServices::unreadableMessage);
        }
        // Carried whole, with every file's mode; nothing written; the earlier folder kept as it was.
        EXPECT_EQ(vltest::folderTree(folders.folder), c.carried ? earlierTree : currentTree);
        if (c.carried) {
            EXPECT_TRUE(vltest::folderTree(folders.data).contains("LAN: dir 0700"));
        }
        EXPECT_EQ(QFileInfo::exists(folders.folder), c.carried || c.saved.has_value());
        EXPECT_EQ(vltest::folderTree(folders.earlier), earlierTree);
        EXPECT_THAT(folders.besideTheFolder(), ::testing::IsSubsetOf({QStringLiteral("LAN")}));
    }
}

namespace {

// Files beyond `bytes` cannot be written while it lives: writing one fails with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_signal = ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limited = {bytes, m_saved.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        ::signal(SIGXFSZ, m_signal);
    }

private:
    struct rlimit m_saved {};
    void (*m_signal)(int) = nullptr;
};

} // namespace

TEST(LANServicesFolder, ACopyThatFailsLeavesNoFolderAndTheEarlierOneStaysInUseUntilItSucceeds) {
    DataFolders folders;
    ASSERT_TRUE(folders.writeEarlierStorage());
    LANServicesConfiguration earlier;
    earlier.relay = LANEndpointConfiguration{"192.168.1.20", 8443, "old", true};
    ASSERT_TRUE(vltest::writeFileWithMode(folders.earlier + "/services.json", earlier.encoded(), 0600));
    ASSERT_TRUE(
        vltest::writeFileWithMode(folders.earlier + "/relay/journal", QByteArray(256 * 1024, 'j'), 0600));
    FakeRuntime runtime;
    {
        std::unique_ptr<MacLANServices> services;
        {
            FileSizeLimit limit(64 * 1024);
            services = std::make_unique<MacLANServices>(runtime.path());
        }
        EXPECT_FALSE(QFileInfo::exists(folders.folder));
        EXPECT_THAT(folders.besideTheFolder(), ::testing::IsEmpty());
        // The relay keeps its identity and storage, and what is saved meanwhile goes there too.
        EXPECT_EQ(services->relay().storageDirectory(), folders.earlier + "/relay");
        EXPECT_EQ(services->sharing().storageDirectory(), folders.earlier);
        EXPECT_EQ(services->configuration(), earlier);
        services->stopRelay();
        earlier.relay->enabled = false;
        EXPECT_EQ(LANServicesConfiguration::decode(FileManager::readFile(folders.earlier + "/services.json")),
                  earlier);
    }
    const QStringList earlierTree = vltest::folderTree(folders.earlier);
    MacLANServices services(runtime.path());
    EXPECT_EQ(services.relay().storageDirectory(), folders.folder + "/relay");
    EXPECT_EQ(services.configuration(), earlier);
    EXPECT_EQ(vltest::folderTree(folders.folder), earlierTree);
    EXPECT_EQ(folders.besideTheFolder(), QStringList{"LAN"});
}
