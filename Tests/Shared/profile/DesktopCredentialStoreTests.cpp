// The desktop-login store against the real Secret Service of the test command's session bus.
#include "Shared/profile/DesktopCredentialStore.h"
#include "Support/ChildTestProcess.h"
#include "Support/QtPrinters.h"
#include "Support/TestEnvironment.h"
#include "platform/Keychain.h"
#include "platform/PlatformFailure.h"

#include <QCryptographicHash>
#include <QUuid>

#include <gtest/gtest.h>

using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::DesktopCredentialStore;
using vl::DesktopLoginCredentials;
using vl::Keychain;

namespace {

// Each test gets an endpoint of its own through a fresh secret.
ConnectionSettings endpoint() {
    return ConnectionSettings(QUuid::createUuid(), "wss://relay.example/r/ab", "mac-1",
                              "secret-" + QUuid::createUuid().toString(QUuid::WithoutBraces), "ab:CD:ef",
                              "Studio", std::nullopt);
}

class DesktopCredentialStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vltest::hasSessionBus()) {
            GTEST_SKIP() << "needs the test command's session bus and Secret Service";
        }
    }
};

TEST_F(DesktopCredentialStoreTest, ItemIsNamedByTheExactEndpointKey) {
    const ConnectionSettings settings(QUuid::createUuid(), " wss://relay.example/r/ab\n", " mac-1 ",
                                      "p\"w\\d/\u00e9 ", "AB:cd", "", std::nullopt);
    // Written out by hand: slashes as "\/", the quotation mark and backslash escaped, "é" raw.
    const QByteArray array =
        "[\"wss:\\/\\/relay.example\\/r\\/ab\",\"mac-1\",\"p\\\"w\\\\d\\/\xc3\xa9 \",\"abcd\"]";
    const QString key = QCryptographicHash::hash(array, QCryptographicHash::Sha256).toHex();
    (void)Keychain::remove(DesktopCredentialStore::service, key);

    DesktopCredentialStore(settings).save({"ana", "pw/1"});
    const auto item = Keychain::read(DesktopCredentialStore::service, key);
    ASSERT_TRUE(item.ok()) << "no item under " << key.toStdString();
    EXPECT_EQ(DesktopLoginCredentials::decoded(item.data), (DesktopLoginCredentials{"ana", "pw/1"}));
    DesktopCredentialStore(settings).remove();
    EXPECT_EQ(Keychain::read(DesktopCredentialStore::service, key).status, Keychain::itemNotFound);
}

TEST_F(DesktopCredentialStoreTest, ProfilesOfOneEndpointShareALogin) {
    const ConnectionSettings saved = endpoint();
    EXPECT_FALSE(DesktopCredentialStore(saved).load().has_value());
    DesktopCredentialStore(saved).save({"first", "1"});
    DesktopCredentialStore(saved).save({"second", "2"}); // replaces

    ConnectionSettings other = saved; // name, mode and ID take no part
    other.profileID = QUuid::createUuid();
    other.hostName = "Elsewhere";
    other.mode = ConnectionMode::relay;
    EXPECT_EQ(DesktopCredentialStore(other).load(), (DesktopLoginCredentials{"second", "2"}));

    ConnectionSettings typed = saved; // as typed: spaces around, pin with colons and capitals
    typed.relayURL = "  " + saved.relayURL + " ";
    typed.hostID = " mac-1\t";
    typed.tlsFingerprint = "AB-cd EF";
    EXPECT_EQ(DesktopCredentialStore(typed).load(), (DesktopLoginCredentials{"second", "2"}));

    DesktopCredentialStore(saved).remove();
}

TEST_F(DesktopCredentialStoreTest, AChangedSecretOrPinNoLongerFindsTheLogin) {
    const ConnectionSettings saved = endpoint();
    DesktopCredentialStore(saved).save({"u", "p"});
    ConnectionSettings newSecret = saved;
    newSecret.secret += " ";
    ConnectionSettings newPin = saved;
    newPin.tlsFingerprint = "ab:cd:ee";
    ConnectionSettings otherHost = saved;
    otherHost.hostID = "mac-2";
    for (const auto& changed : {newSecret, newPin, otherHost}) {
        EXPECT_FALSE(DesktopCredentialStore(changed).load().has_value());
        DesktopCredentialStore(changed).remove(); // nothing there: nothing happens
    }
    // The old item stays until the old endpoint removes it.
    EXPECT_EQ(DesktopCredentialStore(saved).load(), (DesktopLoginCredentials{"u", "p"}));
    DesktopCredentialStore(saved).remove();
    EXPECT_FALSE(DesktopCredentialStore(saved).load().has_value());
}

TEST_F(DesktopCredentialStoreTest, DamagedItemsLoadAsNoLogin) {
    const ConnectionSettings settings = endpoint();
    const QByteArray array =
        "[\"wss:\\/\\/relay.example\\/r\\/ab\",\"mac-1\",\"" + settings.secret.toUtf8() + "\",\"abcdef\"]";
    const QString key = QCryptographicHash::hash(array, QCryptographicHash::Sha256).toHex();
    DesktopCredentialStore(settings).save({"u", "p"});
    ASSERT_TRUE(Keychain::read(DesktopCredentialStore::service, key).ok());
    for (const QByteArray& damaged :
         {QByteArray("not json"), QByteArray(R"({"username":"u"})"),
          QByteArray(R"({"username":1,"password":"p"})"), QByteArray("[\"u\",\"p\"]")}) {
        SCOPED_TRACE(damaged.toStdString());
        ASSERT_TRUE(Keychain::write(DesktopCredentialStore::service, key, damaged).ok());
        EXPECT_FALSE(DesktopCredentialStore(settings).load().has_value());
    }
    DesktopCredentialStore(settings).remove();
    EXPECT_EQ(Keychain::read(DesktopCredentialStore::service, key).status, Keychain::itemNotFound);
}

TEST(DesktopLoginCredentialsCoding, EitherMemberOrderAndExactTexts) {
    const DesktopLoginCredentials login{"ana/b", "p \u00e9\"x"};
    EXPECT_EQ(DesktopLoginCredentials::decoded(login.encoded()), login);
    // Compact, in the platform encoder's escaping.
    EXPECT_TRUE(login.encoded().contains(R"("ana\/b")"));
    EXPECT_FALSE(login.encoded().contains('\n'));
    EXPECT_EQ(DesktopLoginCredentials::decoded(R"({"password":"p","username":"u","extra":1})"),
              (DesktopLoginCredentials{"u", "p"}));
}

TEST(DesktopCredentialStoreWithoutService, SaveFailsWithTheStatusAndLoadFindsNothing) {
    if (!vltest::isChild("desktop-absent")) {
        GTEST_SKIP() << "runs only as the child process of DesktopCredentialStoreTest.NoSecretService";
    }
    const DesktopCredentialStore store(endpoint());
    try {
        store.save({"u", "p"});
        ADD_FAILURE() << "save without a Secret Service reported success";
    } catch (const vl::PlatformFailure& failure) {
        EXPECT_EQ(failure.error().domain(), "NSOSStatusErrorDomain");
        EXPECT_EQ(failure.error().code(), Keychain::notAvailable);
    }
    EXPECT_FALSE(store.load().has_value());
    store.remove();
}

TEST_F(DesktopCredentialStoreTest, NoSecretService) {
    const auto child = vltest::runChildTest(
        "DesktopCredentialStoreWithoutService.SaveFailsWithTheStatusAndLoadFindsNothing", "desktop-absent",
        {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantraloom-test-bus"}});
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

} // namespace
