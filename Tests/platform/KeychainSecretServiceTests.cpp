// platform/Keychain against the real Secret Service (gnome-keyring) of the test command's private
// session bus.
#include "Support/ChildTestProcess.h"
#include "Support/TestEnvironment.h"
#include "platform/Keychain.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QFuture>
#include <QTest>
#include <QUuid>
#include <QtConcurrent>

#include <gtest/gtest.h>

using vl::Keychain;

namespace {

const QString secretsName = QStringLiteral("org.freedesktop.secrets");
const QString secretsPath = QStringLiteral("/org/freedesktop/secrets");

QString uniqueService() {
    return QStringLiteral("dev.vantraloom.test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Runs a blocking keychain call on a worker thread, as the application does, while this thread
// keeps serving its event loop (and its D-Bus connection).
template <typename F> auto offMainThread(F work) {
    QFuture<decltype(work())> future = QtConcurrent::run(work);
    EXPECT_TRUE(QTest::qWaitFor([&] { return future.isFinished(); }, 60000));
    return future.result();
}

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vltest::hasSessionBus()) {
            GTEST_SKIP() << "needs the test command's session bus and Secret Service";
        }
    }
};

TEST_F(KeychainTest, SavesReadsReplacesAndRemovesAnItem) {
    const QString service = uniqueService();
    const QByteArray first = QByteArray("[{\"secret\":\" s p \"}]\0tail", 24);

    EXPECT_EQ(Keychain::read(service, "profiles").status, Keychain::itemNotFound);
    EXPECT_EQ(Keychain::remove(service, "profiles").status, Keychain::itemNotFound);

    ASSERT_TRUE(Keychain::write(service, "profiles", first).ok());
    auto read = Keychain::read(service, "profiles");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.data, first); // binary-exact, embedded NUL included

    // Another account of the same service is another item.
    EXPECT_EQ(Keychain::read(service, "other").status, Keychain::itemNotFound);

    ASSERT_TRUE(Keychain::write(service, "profiles", "second").ok());
    read = Keychain::read(service, "profiles");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.data, "second");

    EXPECT_TRUE(Keychain::remove(service, "profiles").ok());
    EXPECT_EQ(Keychain::read(service, "profiles").status, Keychain::itemNotFound);
}

TEST_F(KeychainTest, ReplacingKeepsOneItem) {
    const QString service = uniqueService();
    ASSERT_TRUE(Keychain::write(service, "a", "1").ok());
    ASSERT_TRUE(Keychain::write(service, "a", "2").ok());

    qDBusRegisterMetaType<QMap<QString, QString>>();
    QDBusInterface secrets(secretsName, secretsPath, "org.freedesktop.Secret.Service");
    QMap<QString, QString> attributes{{"service", service}, {"account", "a"}};
    QDBusMessage reply = secrets.call("SearchItems", QVariant::fromValue(attributes));
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    const auto unlocked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0));
    const auto locked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
    EXPECT_EQ(unlocked.size() + locked.size(), 1);
}

TEST_F(KeychainTest, WorksFromWorkerThreads) {
    const QString service = uniqueService();
    QList<QFuture<bool>> writers;
    for (int i = 0; i < 4; ++i) {
        writers << QtConcurrent::run([service, i] {
            const QString account = QString::number(i);
            return Keychain::write(service, account, account.toUtf8()).ok() &&
                   Keychain::read(service, account).data == account.toUtf8();
        });
    }
    for (auto& writer : writers) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return writer.isFinished(); }, 60000));
        EXPECT_TRUE(writer.result());
    }
}

// Locks the keyring's default collection the way a screen lock does.
bool lockDefaultCollection() {
    QDBusInterface secrets(secretsName, secretsPath, "org.freedesktop.Secret.Service");
    const QDBusReply<QDBusObjectPath> alias = secrets.call("ReadAlias", QStringLiteral("default"));
    if (!alias.isValid() || alias.value().path().isEmpty()) {
        return false;
    }
    const QDBusMessage reply =
        secrets.call("Lock", QVariant::fromValue(QList<QDBusObjectPath>{alias.value()}));
    return reply.type() == QDBusMessage::ReplyMessage;
}

// Runs in a sealed session of its own (next test), since it locks the keyring.
TEST(KeychainInOwnSession, LockedCollectionIsAnErrorNotAMissingItem) {
    if (!vltest::isChild("keychain-locked")) {
        GTEST_SKIP()
            << "runs only as the child process of KeychainTest.LockedCollectionIsAnErrorNotAMissingItem";
    }
    const QString service = uniqueService();
    ASSERT_TRUE(Keychain::write(service, "profiles", "kept").ok());

    // This process owns the prompter's names without serving them, so the keyring's unlock
    // prompt fails at once, as when the user dismisses it.
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.registerService("org.gnome.keyring.SystemPrompter"));
    ASSERT_TRUE(bus.registerService("org.gnome.keyring.PrivatePrompter"));
    ASSERT_TRUE(lockDefaultCollection());

    const auto read = offMainThread([&] { return Keychain::read(service, "profiles"); });
    EXPECT_EQ(read.status, Keychain::locked);
    EXPECT_TRUE(read.data.isEmpty());
    const auto write = offMainThread([&] { return Keychain::write(service, "profiles", "lost"); });
    EXPECT_EQ(write.status, Keychain::locked);
    EXPECT_EQ(offMainThread([&] { return Keychain::remove(service, "profiles"); }).status, Keychain::locked);
}

TEST_F(KeychainTest, LockedCollectionIsAnErrorNotAMissingItem) {
    const auto child = vltest::runChildTestInOwnSession(
        "KeychainInOwnSession.LockedCollectionIsAnErrorNotAMissingItem", "keychain-locked");
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

// Runs as a child of the next test, whose bus address leads nowhere.
TEST(KeychainWithoutService, EveryCallFailsWithNotAvailable) {
    if (!vltest::isChild("keychain-absent")) {
        GTEST_SKIP() << "runs only as the child process of KeychainTest.AbsentServiceIsAnError";
    }
    const auto read = Keychain::read("dev.vantraloom.test", "profiles");
    EXPECT_EQ(read.status, Keychain::notAvailable);
    ASSERT_TRUE(read.cause.has_value());
    EXPECT_FALSE(read.cause->description().isEmpty());
    EXPECT_EQ(Keychain::write("dev.vantraloom.test", "profiles", "x").status, Keychain::notAvailable);
    EXPECT_EQ(Keychain::remove("dev.vantraloom.test", "profiles").status, Keychain::notAvailable);
}

TEST_F(KeychainTest, AbsentServiceIsAnError) {
    const auto child =
        vltest::runChildTest("KeychainWithoutService.EveryCallFailsWithNotAvailable", "keychain-absent",
                             {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantraloom-test-bus"}});
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

} // namespace
