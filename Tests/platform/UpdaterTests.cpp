#include "platform/Updater.h"

#include "Support/HttpTestServer.h"
#include "Support/UrlRecorder.h"
#include "platform/PlatformFailure.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using vl::PlatformError;
using vl::UpdateItem;
using vl::Updater;

namespace {

QByteArray appcast(const QByteArray& items) {
    return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>VantraLoom</title>)" +
           items + "</channel></rss>";
}

QByteArray item(const QByteArray& shortVersion, const QByteArray& build, const QByteArray& link) {
    return "<item><title>VantraLoom " + shortVersion + "</title><link>" + link + "</link><sparkle:version>" +
           build + "</sparkle:version><sparkle:shortVersionString>" + shortVersion +
           "</sparkle:shortVersionString></item>";
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.listen());
        m_defaults = std::make_unique<vl::UserDefaults>(m_dir.path() + "/defaults.ini");
    }

    std::unique_ptr<Updater> makeUpdater(const QUrl& feed) {
        auto updater = std::make_unique<Updater>(Updater::Configuration{
            feed, "1.4.0", "37", m_defaults.get(), QUrl("https://vantraloom.dev/#downloads"), false});
        return updater;
    }

    // Starts a user-initiated check and waits for its outcome.
    struct Outcome {
        std::optional<UpdateItem> found;
        bool none = false;
        std::optional<PlatformError> aborted;
    };
    Outcome check(Updater& updater) {
        Outcome outcome;
        QObject context;
        QObject::connect(&updater, &Updater::didFindValidUpdate, &context,
                         [&](const UpdateItem& item) { outcome.found = item; });
        QObject::connect(&updater, &Updater::didNotFindUpdate, &context, [&] { outcome.none = true; });
        QObject::connect(&updater, &Updater::didAbort, &context,
                         [&](const PlatformError& e) { outcome.aborted = e; });
        updater.checkForUpdates();
        EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.found || outcome.none || outcome.aborted; }, 30000));
        return outcome;
    }

    QTemporaryDir m_dir;
    vltest::HttpTestServer m_server;
    std::unique_ptr<vl::UserDefaults> m_defaults;
};

TEST_F(UpdaterTest, ANewerReleaseIsFound) {
    m_server.setResponse("/appcast.xml",
                         {200, appcast(item("1.4.0", "37", "https://example.org/old") +
                                       item("1.5.0", "41", "https://example.org/releases/1.5.0"))});
    auto updater = makeUpdater(m_server.url("/appcast.xml"));
    EXPECT_FALSE(updater->canCheckForUpdates());
    updater->start();
    EXPECT_TRUE(updater->canCheckForUpdates());

    QSignalSpy canCheck(updater.get(), &Updater::canCheckForUpdatesChanged);
    const Outcome outcome = check(*updater);
    ASSERT_TRUE(outcome.found);
    EXPECT_EQ(*outcome.found, (UpdateItem{"41", "1.5.0", QUrl("https://example.org/releases/1.5.0")}));
    EXPECT_FALSE(outcome.aborted);
    // Busy while the feed was read, free again afterwards.
    ASSERT_GE(canCheck.count(), 2);
    EXPECT_FALSE(canCheck.first().at(0).toBool());
    EXPECT_TRUE(canCheck.last().at(0).toBool());
    ASSERT_TRUE(updater->lastUpdateCheckDate());
    EXPECT_LE(updater->lastUpdateCheckDate()->secsTo(QDateTime::currentDateTimeUtc()), 60);
}

TEST_F(UpdaterTest, DestroyingTheUpdaterMidCheckReportsNothing) {
    // A feed server that accepts and never answers keeps the check in flight.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QList<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection,
                     [&] { held.append(silent.nextPendingConnection()); });
    auto updater = std::make_unique<Updater>(Updater::Configuration{
        QUrl(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(silent.serverPort())), "1.4.0", "37",
        m_defaults.get(), QUrl("https://vantraloom.dev/#downloads"), true});
    updater->start();
    int reports = 0;
    QObject context;
    QObject::connect(updater.get(), &Updater::didAbort, &context, [&] { ++reports; });
    QObject::connect(updater.get(), &Updater::didNotFindUpdate, &context, [&] { ++reports; });
    updater->checkForUpdates();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !held.isEmpty(); }, 20000));

    updater.reset();
    QTest::qWait(50);
    EXPECT_EQ(reports, 0);
    EXPECT_FALSE(m_defaults->contains(QStringLiteral("updates.lastCheck")));
    for (QWidget* window : QApplication::topLevelWidgets()) {
        EXPECT_EQ(qobject_cast<QMessageBox*>(window), nullptr) << "a dialog for a check that never ended";
    }
}

TEST_F(UpdaterTest, TheRunningVersionFindsNothing) {
    m_server.setResponse("/appcast.xml", {200, appcast(item("1.4.0", "37", "https://example.org/r"))});
    auto updater = makeUpdater(m_server.url("/appcast.xml"));
    updater->start();
    const Outcome outcome = check(*updater);
    EXPECT_FALSE(outcome.found);
    EXPECT_TRUE(outcome.none);
    ASSERT_TRUE(outcome.aborted); // the framework-style "no update" abort
    EXPECT_EQ(outcome.aborted->domain(), Updater::errorDomain);
    EXPECT_EQ(outcome.aborted->code(), Updater::noUpdateError);

    m_server.setResponse("/empty.xml", {200, appcast("")});
    auto empty = makeUpdater(m_server.url("/empty.xml"));
    empty->start();
    EXPECT_TRUE(check(*empty).none);
}

TEST_F(UpdaterTest, AnUnreachableOrMalformedFeedAborts) {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 deadPort = closed.serverPort();
    closed.close();

    m_server.setResponse("/html", {200, "<html><body>not a feed</body></html>", "text/html"});
    m_server.setResponse("/broken", {200, appcast("<item><sparkle:version>9</item>")});
    m_server.setResponse("/garbage", {200, "\x01\x02 not xml"});
    m_server.setResponse("/error", {500, "oops"});
    const struct {
        QUrl feed;
        int code;
    } cases[] = {
        {QUrl(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(deadPort)),
         Updater::feedUnreachableError},
        {m_server.url("/missing"), Updater::feedUnreachableError},
        {m_server.url("/error"), Updater::feedUnreachableError},
        {m_server.url("/html"), Updater::feedInvalidError},
        {m_server.url("/broken"), Updater::feedInvalidError},
        {m_server.url("/garbage"), Updater::feedInvalidError},
    };
    for (const auto& c : cases) {
        auto updater = makeUpdater(c.feed);
        updater->start();
        const Outcome outcome = check(*updater);
        EXPECT_FALSE(outcome.found) << c.feed.toString().toStdString();
        EXPECT_FALSE(outcome.none) << c.feed.toString().toStdString();
        ASSERT_TRUE(outcome.aborted) << c.feed.toString().toStdString();
        EXPECT_EQ(outcome.aborted->code(), c.code) << c.feed.toString().toStdString();
        EXPECT_FALSE(outcome.aborted->description().isEmpty());
    }
}

TEST_F(UpdaterTest, StartRefusesAFeedThatIsNotAWebAddress) {
    for (const char* feed : {"ftp://example.org/appcast.xml", "file:///etc/passwd", "", "appcast.xml"}) {
        auto updater = makeUpdater(QUrl(QString::fromLatin1(feed)));
        EXPECT_THROW(updater->start(), vl::PlatformFailure) << feed;
        EXPECT_FALSE(updater->canCheckForUpdates());
    }
}

TEST_F(UpdaterTest, AutomaticChecksFollowTheStoredSettings) {
    m_server.setResponse("/appcast.xml", {200, appcast(item("1.5.0", "41", "https://example.org/r"))});
    auto updater = makeUpdater(m_server.url("/appcast.xml"));
    updater->start();
    EXPECT_FALSE(updater->automaticallyChecksForUpdates());
    EXPECT_FALSE(updater->isAutomaticCheckScheduled());

    QSignalSpy found(updater.get(), &Updater::didFindValidUpdate);
    updater->setAutomaticallyChecksForUpdates(true); // never checked before: checks at once
    EXPECT_TRUE(m_defaults->boolValue(Updater::automaticChecksKey));
    ASSERT_TRUE(found.wait(30000));
    EXPECT_EQ(m_server.requestCount("/appcast.xml"), 1);
    EXPECT_TRUE(updater->isAutomaticCheckScheduled()); // the next one, a day later

    updater->setAutomaticallyDownloadsUpdates(true);
    EXPECT_TRUE(m_defaults->boolValue(Updater::automaticDownloadsKey));
    updater->setAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(updater->isAutomaticCheckScheduled());

    // A second updater over the same defaults starts where the first left off.
    auto again = makeUpdater(m_server.url("/appcast.xml"));
    EXPECT_FALSE(again->automaticallyChecksForUpdates());
    EXPECT_TRUE(again->automaticallyDownloadsUpdates());
    EXPECT_TRUE(again->lastUpdateCheckDate());
}

TEST_F(UpdaterTest, TheUpdateActionOnlyOpensTheReleasePage) {
    m_server.setResponse("/appcast.xml", {200, appcast(item("1.5.0 &lt;b&gt;beta&lt;/b&gt;", "41",
                                                            "https://example.org/releases/1.5.0"))});
    Updater updater(Updater::Configuration{m_server.url("/appcast.xml"), "1.4.0", "37", m_defaults.get(),
                                           QUrl("https://vantraloom.dev/#downloads"), true});
    updater.start();
    ASSERT_TRUE(check(updater).found);

    QMessageBox* box = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* candidate = qobject_cast<QMessageBox*>(widget);
                    candidate && candidate->isVisible()) {
                    box = candidate;
                }
            }
            return box != nullptr;
        },
        30000));
    // The feed's version text is shown as it is, never as markup.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text(), QStringLiteral("发现新版本 1.5.0 <b>beta</b>"));
    for (QLabel* label : box->findChildren<QLabel*>()) {
        if (!label->text().isEmpty() && label->pixmap().isNull()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
        }
    }
    vltest::UrlRecorder opener;
    QPushButton* open = nullptr;
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == QStringLiteral("打开发布页")) {
            open = qobject_cast<QPushButton*>(button);
        }
    }
    ASSERT_NE(open, nullptr);
    open->click();
    ASSERT_EQ(opener.opened().size(), 1);
    EXPECT_EQ(opener.opened().first(), QUrl("https://example.org/releases/1.5.0"));
    EXPECT_EQ(m_server.requestCount("/appcast.xml"), 1); // nothing else was fetched
}

TEST(UpdaterFeed, PicksTheNewestItemAndOnlyWebReleasePages) {
    const QByteArray feed =
        appcast("<item><link>javascript:alert(1)</link><enclosure url=\"https://example.org/a.zip\" "
                "sparkle:version=\"50\" "
                "sparkle:shortVersionString=\"2.0\" length=\"1\" type=\"application/octet-stream\"/></item>" +
                item("1.9", "49", "https://example.org/1.9") + item("", "51", "file:///etc/passwd") +
                "<item><title>no version</title></item>");
    const std::optional<UpdateItem> newest = Updater::newestItem(feed);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->version, "51");
    EXPECT_EQ(newest->displayVersion, "51");
    EXPECT_TRUE(newest->releasePage.isEmpty());

    const std::optional<UpdateItem> fromEnclosure =
        Updater::newestItem(appcast("<item><link>javascript:alert(1)</link><enclosure "
                                    "url=\"https://example.org/a.zip\" sparkle:version=\"50\" "
                                    "sparkle:shortVersionString=\"2.0\"/></item>"));
    ASSERT_TRUE(fromEnclosure);
    EXPECT_EQ(*fromEnclosure, (UpdateItem{"50", "2.0", QUrl()}));
}

TEST(UpdaterFeed, VersionComparison) {
    const struct {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"1.4.0", "1.4.0", 0}, {"1.4", "1.4.0", 0},    {"1.10.0", "1.9.9", 1}, {"2", "10", -1},
        {"1.4.1", "1.4.0", 1}, {"1.0", "1.0-beta", 1}, {"37", "41", -1},       {"1.0b2", "1.0b1", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Updater::compareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
        EXPECT_EQ(Updater::compareVersions(c.b, c.a), -c.result) << c.b << " vs " << c.a;
    }
}

} // namespace
