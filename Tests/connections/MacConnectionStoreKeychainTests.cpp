// The keychain profile store against the real Secret Service of the test command's session bus.
#include "Support/ChildTestProcess.h"
#include "Support/QtPrinters.h"
#include "Support/TestEnvironment.h"
#include "connections/MacConnectionStore.h"
#include "platform/Keychain.h"
#include "platform/PlatformFailure.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QtConcurrent>

#include <gtest/gtest.h>

using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::Keychain;
using vl::MacConnectionStore;
using vl::PlatformFailure;

namespace {

QString uniqueService() {
    return QStringLiteral("dev.vantraloom.test.connections.") +
           QUuid::createUuid().toString(QUuid::WithoutBraces);
}

ConnectionSettings profile(const QString& name, std::optional<ConnectionMode> mode = std::nullopt) {
    return ConnectionSettings(QUuid::createUuid(), "wss://relay.example/r/1", "host-1", "pa ss", "AB:CD",
                              name, mode);
}

QJsonArray storedRecords(const QString& service) {
    const auto read = Keychain::read(service, MacConnectionStore::account);
    EXPECT_TRUE(read.ok());
    return QJsonDocument::fromJson(read.data).array();
}

// The refusal that keeps a list that could not be read from being overwritten.
void expectSaveRefused(const MacConnectionStore& store) {
    try {
        store.save({profile("new")});
        ADD_FAILURE() << "save after a failed load wrote to the keychain";
    } catch (const PlatformFailure& failure) {
        EXPECT_EQ(failure.error().domain(), MacConnectionStore::errorDomain);
        EXPECT_EQ(failure.error().code(), MacConnectionStore::saveRefusedAfterFailedLoad);
        // What helps differs by cause: a locked keyring wants unlocking, a damaged item removing or
        // repairing; a restart alone helps neither.
        const QString text = failure.error().description();
        EXPECT_TRUE(text.contains("could not be read")) << text.toStdString();
        EXPECT_TRUE(text.contains("unlock it")) << text.toStdString();
        EXPECT_TRUE(text.contains("damaged") && text.contains("remove or repair")) << text.toStdString();
    }
}

class MacConnectionStoreKeychain : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vltest::hasSessionBus()) {
            GTEST_SKIP() << "needs the test command's session bus and Secret Service";
        }
    }
    const QString service = uniqueService();
};

TEST_F(MacConnectionStoreKeychain, ListSurvivesANewStoreObjectInOrderAndExactly) {
    EXPECT_TRUE(MacConnectionStore(service).load().profiles().isEmpty());

    ConnectionSettings spaced(QUuid::createUuid(), " ws://10.0.0.5:8001 ", "", "  secret with spaces ",
                              " aa:BB ", "", ConnectionMode::direct);
    const ConnectionSettings first = profile("Studio");
    ConnectionSettings twin = profile("Studio"); // same Host and relay: kept as a second profile
    twin.mode = ConnectionMode::relay;
    const QList<ConnectionSettings> saved{first, spaced, twin};
    MacConnectionStore(service).save(saved);

    const auto loaded = MacConnectionStore(service).load(); // as after a restart
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.profiles(), saved);

    // The stored form: upper-case UUID text, "mode" only when the profile has one.
    const QJsonArray records = storedRecords(service);
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[0]["id"].toString(), first.profileID.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_FALSE(records[0].toObject().contains("mode"));
    EXPECT_EQ(records[1]["mode"].toString(), "direct");
    EXPECT_EQ(records[1]["secret"].toString(), "  secret with spaces ");
    EXPECT_EQ(records[1]["fingerprint"].toString(), " aa:BB ");
}

TEST_F(MacConnectionStoreKeychain, ReplacesTheWholeListAndStoresAnEmptyOne) {
    const MacConnectionStore store(service);
    store.save({profile("A"), profile("B")});
    const ConnectionSettings only = profile("C");
    store.save({only});
    EXPECT_EQ(store.load().profiles(), QList<ConnectionSettings>{only});

    store.save({});
    EXPECT_EQ(Keychain::read(service, MacConnectionStore::account).data, "[]");
    const auto loaded = store.load();
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded.profiles().isEmpty());
}

TEST_F(MacConnectionStoreKeychain, ExtraKeysAndANullModeAreIgnored) {
    const QByteArray item =
        R"([{"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","name":"N","relay":"ws://10.0.0.2:9000",
        "host":"","secret":"s","fingerprint":"","mode":null,"colour":"blue"}])";
    ASSERT_TRUE(Keychain::write(service, MacConnectionStore::account, item).ok());
    const auto loaded = MacConnectionStore(service).load();
    ASSERT_TRUE(loaded.ok()) << loaded.error()->description().toStdString();
    ASSERT_EQ(loaded.profiles().size(), 1);
    EXPECT_EQ(loaded.profiles()[0].profileID, QUuid("{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}"));
    EXPECT_FALSE(loaded.profiles()[0].mode.has_value());
}

TEST_F(MacConnectionStoreKeychain, AnUndecodableItemFailsTheLoadAndIsNeverOverwritten) {
    const QString good =
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"N","relay":"ws://h","host":"",)"
        R"("secret":"s","fingerprint":"")";
    const QList<QByteArray> items{
        "not json",
        R"({"profiles":[]})",
        ("[" + good + "}, 7]").toUtf8(),
        R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"N","relay":"ws://h","host":"","secret":"s"}])",
        ("[" + good + R"(, "mode":"lan"}])").toUtf8(),
        ("[" + good + R"(, "mode":1}])").toUtf8(),
        ("[" + good + R"(}, )" + QString(good).replace("\"host\":\"\"", "\"host\":5") + "}]").toUtf8(),
        ("[" +
         QString(good).replace("E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                               "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}") +
         "}]")
            .toUtf8(),
    };
    for (const QByteArray& item : items) {
        SCOPED_TRACE(item.toStdString());
        const QString itemService = uniqueService();
        ASSERT_TRUE(Keychain::write(itemService, MacConnectionStore::account, item).ok());
        const MacConnectionStore store(itemService);
        const auto loaded = store.load();
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error()->domain(), "NSCocoaErrorDomain");
        // The failure cannot be mistaken for an empty list.
        EXPECT_THROW((void)loaded.profiles(), PlatformFailure);

        expectSaveRefused(store);
        expectSaveRefused(MacConnectionStore(itemService)); // a fresh object is refused as well
        EXPECT_EQ(Keychain::read(itemService, MacConnectionStore::account).data, item);
    }
}

TEST_F(MacConnectionStoreKeychain, ASuccessfulLoadAllowsSavingAgain) {
    ASSERT_TRUE(Keychain::write(service, MacConnectionStore::account, "[{").ok());
    const MacConnectionStore store(service);
    ASSERT_FALSE(store.load().ok());
    expectSaveRefused(store);

    // Repaired outside the application (or readable again): the next load reopens saving.
    ASSERT_TRUE(Keychain::write(service, MacConnectionStore::account, "[]").ok());
    ASSERT_TRUE(store.load().ok());
    const ConnectionSettings saved = profile("After");
    store.save({saved});
    EXPECT_EQ(store.load().profiles(), QList<ConnectionSettings>{saved});
}

// ---- keyring locked or gone: run as child processes ------------------------------------------

TEST(MacConnectionStoreInOwnSession, LockedKeyringFailsTheLoadAndRefusesTheSave) {
    if (!vltest::isChild("store-locked")) {
        GTEST_SKIP() << "runs only as the child process of MacConnectionStoreKeychain.LockedKeyring";
    }
    const QString service = uniqueService();
    const ConnectionSettings saved = profile("Kept");
    MacConnectionStore(service).save({saved});

    // Owning the prompter's names without serving them makes the unlock prompt fail at once.
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.registerService("org.gnome.keyring.SystemPrompter"));
    ASSERT_TRUE(bus.registerService("org.gnome.keyring.PrivatePrompter"));
    QDBusInterface secrets("org.freedesktop.secrets", "/org/freedesktop/secrets",
                           "org.freedesktop.Secret.Service");
    const QDBusReply<QDBusObjectPath> alias = secrets.call("ReadAlias", QStringLiteral("default"));
    ASSERT_TRUE(alias.isValid());
    ASSERT_EQ(secrets.call("Lock", QVariant::fromValue(QList<QDBusObjectPath>{alias.value()})).type(),
              QDBusMessage::ReplyMessage);

    // Loaded on a worker thread, as the application does, while this thread serves its bus.
    const MacConnectionStore store(service);
    QFuture<MacConnectionStore::LoadResult> future = QtConcurrent::run([&store] { return store.load(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return future.isFinished(); }, 60000));
    const auto loaded = future.result();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error()->domain(), "NSOSStatusErrorDomain");
    EXPECT_EQ(loaded.error()->description(), "Unable to access saved connections in the keyring (-25308).");
    expectSaveRefused(store);
}

TEST_F(MacConnectionStoreKeychain, LockedKeyring) {
    const auto child = vltest::runChildTestInOwnSession(
        "MacConnectionStoreInOwnSession.LockedKeyringFailsTheLoadAndRefusesTheSave", "store-locked");
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

TEST(MacConnectionStoreWithoutService, NoSecretServiceIsAnErrorWithoutFallback) {
    if (!vltest::isChild("store-absent")) {
        GTEST_SKIP() << "runs only as the child process of MacConnectionStoreKeychain.NoSecretService";
    }
    const MacConnectionStore store("dev.vantraloom.test.connections");
    try {
        store.save({profile("A")});
        ADD_FAILURE() << "save without a Secret Service reported success";
    } catch (const PlatformFailure& failure) {
        EXPECT_EQ(failure.description(), "Unable to access saved connections in the keyring (-25291).");
        EXPECT_NE(failure.error().underlying(), nullptr); // the bus's own words, for diagnostics
    }
    const auto loaded = store.load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error()->description(), "Unable to access saved connections in the keyring (-25291).");
    expectSaveRefused(store);
    // Nothing was written anywhere instead: no file appeared in the home folder.
    EXPECT_TRUE(QDir(qEnvironmentVariable("HOME"))
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                    .isEmpty());
}

TEST_F(MacConnectionStoreKeychain, NoSecretService) {
    const QTemporaryDir home;
    const auto child = vltest::runChildTest(
        "MacConnectionStoreWithoutService.NoSecretServiceIsAnErrorWithoutFallback", "store-absent",
        {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantraloom-test-bus"}, {"HOME", home.path()}});
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

} // namespace
