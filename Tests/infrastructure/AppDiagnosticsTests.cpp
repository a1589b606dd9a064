#include "infrastructure/AppDiagnostics.h"

#include "Support/ChildTestProcess.h"
#include "Support/Printers.h"
#include "platform/PlatformFailure.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using vl::AppDiagnostics;
using vl::PlatformError;

namespace {

qint64 msAt(const char* isoUtc) {
    return QDateTime::fromString(QString::fromLatin1(isoUtc), Qt::ISODateWithMs).toMSecsSinceEpoch();
}

class AppDiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        m_dir = m_root.path() + "/Logs/VantraLoom";
    }

    std::unique_ptr<AppDiagnostics> makeLog(qint64 maxBytes = AppDiagnostics::defaultMaxBytes) {
        auto now = m_now;
        return std::make_unique<AppDiagnostics>(
            m_dir, maxBytes, AppDiagnostics::defaultSegments,
            [now] { return QDateTime::fromMSecsSinceEpoch(now->load(), Qt::UTC); }, false);
    }

    void setNow(const char* isoUtc) { m_now->store(msAt(isoUtc)); }

    QByteArray read(const QString& name) const {
        QFile file(m_dir + "/" + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    void write(const QString& name, const QByteArray& bytes) const {
        QDir().mkpath(m_dir);
        QFile file(m_dir + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QStringList names() const {
        return QDir(m_dir).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
    }

    QByteArray line(const QByteArray& event, const QByteArray& fields, const QByteArray& time) const {
        return "{\"event\":\"" + event + "\",\"fields\":" + fields +
               ",\"pid\":" + QByteArray::number(::getpid()) + ",\"time\":\"" + time + "\"}\n";
    }

    QTemporaryDir m_root;
    QString m_dir;
    std::shared_ptr<std::atomic<qint64>> m_now =
        std::make_shared<std::atomic<qint64>>(msAt("2025-01-31T12:00:00.000Z"));
};

TEST_F(AppDiagnosticsTest, WritesSortedCompactLinesWithAllowedFieldsOnly) {
    auto log = makeLog();
    setNow("2025-01-31T23:59:58.123Z");
    log->record("app.started", {{"version", "1.4/0"}, {"build", "37"}, {"secret", "x"}});
    log->record("has space", {{"version", "1"}});
    log->record(QString(81, 'a'));
    log->record("");
    log->record("connection.closed", {{"token", "x"}, {"Code", "1"}});
    log->finishPendingWrites();

    EXPECT_EQ(read("vantraloom-2025-01-31.log"),
              line("app.started", R"({"build":"37","version":"1.4\/0"})", "2025-01-31T23:59:58.123Z") +
                  line("connection.closed", "{}", "2025-01-31T23:59:58.123Z"));
    // The log folder is private to the user.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(m_dir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(m_dir + "/vantraloom-2025-01-31.log").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AppDiagnosticsTest, NoSecretReachesTheFile) {
    const QString secret = "S3CRET-pw";
    AppDiagnostics::Fields fields;
    for (const QString& key : QStringList{"secret", "password", "pairingCode", "relayURL", "Endpoint",
                                          "roomKey", "message", "terminal", "ENDPOINT", "endpoint "}) {
        fields.insert(key, secret);
    }
    fields.insert("endpoint", "wss://user:" + secret + "@relay.example:8443/r/" + secret + "?key=" + secret +
                                  "#" + secret);
    auto log = makeLog();
    log->record("connection.failed", fields);
    log->finishPendingWrites();
    const QByteArray written = read("vantraloom-2025-01-31.log");
    EXPECT_FALSE(written.contains(secret.toUtf8())) << written.constData();
    EXPECT_TRUE(written.contains(R"("fields":{"endpoint":"wss:\/\/relay.example:8443"})"))
        << written.constData();
}

TEST_F(AppDiagnosticsTest, ALinkUnderTheDayNameIsNotWrittenThrough) {
    const QString outside = m_root.path() + "/outside.txt";
    {
        QFile file(outside);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("mine\n");
    }
    QDir().mkpath(m_dir);
    ASSERT_TRUE(QFile::link(outside, m_dir + "/vantraloom-2025-01-31.log"));
    auto log = makeLog();
    log->record("app.started", {{"version", "1"}});
    log->finishPendingWrites();
    QFile target(outside);
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), QByteArray("mine\n"));
}

TEST(AppDiagnosticsEndpoint, KeepsSchemeHostAndPortOnly) {
    const struct {
        const char* value;
        const char* logged;
    } cases[] = {
        {"wss://relay.example:8443/r/abc?key=v#f", "wss://relay.example:8443"},
        {"wss://relay.example", "wss://relay.example:443"},
        {"ws://10.0.0.2", "ws://10.0.0.2:80"},
        {"https://h.example/path", "https://h.example:80"},
        {"ws://user:pw@10.0.0.2:7400/", "ws://10.0.0.2:7400"},
        {"not a url", "invalid://invalid:80"},
        {"", "invalid://invalid:80"},
        {"wss:", "wss://invalid:443"},
        {"wss:///r/abc", "wss://invalid:443"},
        {"//host.example:9", "invalid://host.example:9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppDiagnostics::reducedEndpoint(c.value), c.logged) << c.value;
    }
}

TEST_F(AppDiagnosticsTest, CutsValuesAt256GraphemesAndFlattensLineBreaks) {
    QString decomposed; // 300 user-perceived characters, each "e" plus a combining acute accent
    for (int i = 0; i < 300; ++i) {
        decomposed += QStringLiteral("e\u0301");
    }
    auto log = makeLog();
    log->record("x", {{"cause", decomposed}, {"status", "a\nb\r\nc"}, {"step", QString(256, 'z')}});
    log->finishPendingWrites();
    const QJsonObject fields =
        QJsonDocument::fromJson(read("vantraloom-2025-01-31.log")).object().value("fields").toObject();
    EXPECT_EQ(fields.value("cause").toString(), decomposed.left(512));
    EXPECT_EQ(fields.value("status").toString(), "a b  c");
    EXPECT_EQ(fields.value("step").toString(), QString(256, 'z'));
}

TEST_F(AppDiagnosticsTest, DayFileChangesAtMidnightUtcWhateverTheClocksZone) {
    auto now = m_now;
    // The clock hands out times in UTC+14, where the local date is a day ahead.
    AppDiagnostics log(
        m_dir, AppDiagnostics::defaultMaxBytes, AppDiagnostics::defaultSegments,
        [now] { return QDateTime::fromMSecsSinceEpoch(now->load(), Qt::OffsetFromUTC, 14 * 3600); }, false);
    setNow("2025-01-31T23:59:59.999Z");
    log.record("before");
    log.finishPendingWrites();
    setNow("2025-02-01T00:00:00.000Z");
    log.record("after");
    log.finishPendingWrites();
    EXPECT_EQ(read("vantraloom-2025-01-31.log"), line("before", "{}", "2025-01-31T23:59:59.999Z"));
    EXPECT_EQ(read("vantraloom-2025-02-01.log"), line("after", "{}", "2025-02-01T00:00:00.000Z"));
}

TEST_F(AppDiagnosticsTest, RotatesOnlyWhenTheLineWouldPassTheLimit) {
    const QByteArray event = line("e", "{}", "2025-01-31T12:00:00.000Z");
    const qint64 existing = 1000;
    write("vantraloom-2025-01-31.log", QByteArray(existing, 'x'));
    auto log = makeLog(existing + event.size()); // the first line fits exactly
    log->record("e");
    log->finishPendingWrites();
    EXPECT_EQ(names(), QStringList{"vantraloom-2025-01-31.log"});
    EXPECT_EQ(read("vantraloom-2025-01-31.log").size(), existing + event.size());

    log->record("e"); // one byte over: rotation first, the line opens a new current file
    log->finishPendingWrites();
    EXPECT_EQ(names(), QStringList({"vantraloom-2025-01-31.log", "vantraloom-2025-01-31.log.1"}));
    EXPECT_EQ(read("vantraloom-2025-01-31.log"), event);
    EXPECT_EQ(read("vantraloom-2025-01-31.log.1").size(), existing + event.size());
}

TEST_F(AppDiagnosticsTest, KeepsFourSegmentsPerDayDroppingTheOldest) {
    auto log = makeLog(1); // every line rotates
    for (int i = 1; i <= 6; ++i) {
        log->record(QString("e%1").arg(i));
    }
    log->finishPendingWrites();
    const QString day = "vantraloom-2025-01-31.log";
    EXPECT_EQ(names(), QStringList({day, day + ".1", day + ".2", day + ".3"}));
    EXPECT_EQ(read(day), line("e6", "{}", "2025-01-31T12:00:00.000Z"));
    EXPECT_EQ(read(day + ".1"), line("e5", "{}", "2025-01-31T12:00:00.000Z"));
    EXPECT_EQ(read(day + ".3"), line("e3", "{}", "2025-01-31T12:00:00.000Z"));
}

TEST_F(AppDiagnosticsTest, KeepsTodayAndTwoDaysBeforeAndExportsNewestDayFirst) {
    for (const QString& name : QStringList{
             "vantraloom-2025-01-28.log", "vantraloom-2025-01-28.log.10", "vantraloom-2025-02-01.log",
             "vantraloom-2025-01-28.log.0", "vantraloom-2025-01-28.log.01", "vantraloom-2025-01-29.log",
             "vantraloom-2025-01-30.log", "vantraloom-2025-01-31.log", "vantraloom-2025-01-31.log.1",
             "vantraloom-2025-01-31.log.3", "vantraloom-2025-01-31.log.2", "notes.txt"}) {
        write(name, name.toUtf8() + "\n");
    }
    // A symbolic link with a log file's name is neither removed nor exported.
    ASSERT_TRUE(QFile::link(m_dir + "/notes.txt", m_dir + "/vantraloom-2025-01-27.log"));

    auto log = makeLog();
    setNow("2025-01-31T00:00:00.000Z");
    const QByteArray exported = log->contents().result();
    EXPECT_EQ(names(), QStringList({"notes.txt", "vantraloom-2025-01-27.log", "vantraloom-2025-01-28.log.0",
                                    "vantraloom-2025-01-28.log.01", "vantraloom-2025-01-29.log",
                                    "vantraloom-2025-01-30.log", "vantraloom-2025-01-31.log",
                                    "vantraloom-2025-01-31.log.1", "vantraloom-2025-01-31.log.2",
                                    "vantraloom-2025-01-31.log.3"}));
    QByteArray expected;
    for (const char* name :
         {"vantraloom-2025-01-31.log.3", "vantraloom-2025-01-31.log.2", "vantraloom-2025-01-31.log.1",
          "vantraloom-2025-01-31.log", "vantraloom-2025-01-30.log", "vantraloom-2025-01-29.log"}) {
        expected += QByteArray("\n--- ") + name + " ---\n" + name + "\n";
    }
    EXPECT_EQ(exported, expected);

    const QString destination = m_root.path() + "/export.log";
    write("../../export.log", "old");
    log->exportTo(destination).waitForFinished();
    QFile file(destination);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), expected);
    EXPECT_EQ(file.permissions() & 0x7777,
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
}

TEST_F(AppDiagnosticsTest, EmptyFolderExportsNothing) {
    auto log = makeLog();
    EXPECT_EQ(log->contents().result(), QByteArray());
}

TEST_F(AppDiagnosticsTest, AFailedWriteLosesTheEventAndFailsExportsUntilAWriteSucceeds) {
    // A file where the folder should be: every write fails.
    QDir().mkpath(m_root.path() + "/Logs");
    QFile blocker(m_dir);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto log = makeLog();
    log->record("lost");
    log->finishPendingWrites();
    try {
        log->contents().waitForFinished();
        FAIL() << "export succeeded";
    } catch (const vl::PlatformFailure& failure) {
        EXPECT_EQ(failure.error(), PlatformError::posix(ENOTDIR));
    }

    ASSERT_TRUE(QFile::remove(m_dir));
    log->record("kept");
    log->finishPendingWrites();
    const QString destination = m_root.path() + "/export.log";
    log->exportTo(destination).waitForFinished();
    QFile file(destination);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(),
              "\n--- vantraloom-2025-01-31.log ---\n" + line("kept", "{}", "2025-01-31T12:00:00.000Z"));

    // An export into a folder that does not exist fails and leaves nothing behind.
    EXPECT_THROW(log->exportTo(m_root.path() + "/missing/export.log").waitForFinished(), vl::PlatformFailure);
}

TEST_F(AppDiagnosticsTest, LinesFromManyThreadsStayWholeAndInOrderPerThread) {
    auto log = makeLog();
    constexpr int threads = 8;
    constexpr int perThread = 150;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&log, t] {
            for (int i = 0; i < perThread; ++i) {
                log->record("thread.event", {{"source", QString::number(t)},
                                             {"count", QString::number(i)},
                                             {"cause", QString(200, QChar('a' + t))}});
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    log->finishPendingWrites();

    const QList<QByteArray> lines = read("vantraloom-2025-01-31.log").split('\n');
    ASSERT_EQ(lines.size(), threads * perThread + 1);
    EXPECT_TRUE(lines.last().isEmpty());
    std::vector<int> next(threads, 0);
    for (int i = 0; i < threads * perThread; ++i) {
        QJsonParseError error{};
        const QJsonObject fields =
            QJsonDocument::fromJson(lines[i], &error).object().value("fields").toObject();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << lines[i].constData();
        const int t = fields.value("source").toString().toInt();
        EXPECT_EQ(fields.value("count").toString().toInt(), next[t]++);
        EXPECT_EQ(fields.value("cause").toString(), QString(200, QChar('a' + t)));
    }
}

TEST_F(AppDiagnosticsTest, MaintenanceRunsWithoutEvents) {
    write("vantraloom-2020-01-01.log", "old\n");
    auto now = m_now;
    AppDiagnostics log(
        m_dir, AppDiagnostics::defaultMaxBytes, AppDiagnostics::defaultSegments,
        [now] { return QDateTime::fromMSecsSinceEpoch(now->load(), Qt::UTC); }, true);
    EXPECT_TRUE(
        QTest::qWaitFor([this] { return !QFile::exists(m_dir + "/vantraloom-2020-01-01.log"); }, 10000));
}

namespace {

// Set once the log of the child below has events to hold back; released when static objects made
// after that log are being destroyed.
std::atomic<bool> holdWrites{false};
std::atomic<bool> teardownReached{false};

struct TeardownReached {
    ~TeardownReached() {
        teardownReached = true;
        teardownReached.notify_all();
    }
};

} // namespace

// The child half: a log made on first use, like the application's, that still holds an event when
// the process exits, so its destructor writes it during static teardown.
TEST(AppDiagnosticsAtExit, WritesWhatIsLeft) {
    if (!vltest::isChild("diagnostics-at-exit")) {
        GTEST_SKIP()
            << "runs only as the child of AppDiagnosticsTest.EventsLeftAtExitAreWrittenAndOldFilesPruned";
    }
    const QString dir = qEnvironmentVariable("VL_TEST_LOG_DIR");
    const qint64 now = msAt("2025-01-31T12:00:00.000Z");
    static AppDiagnostics log(
        dir, AppDiagnostics::defaultMaxBytes, AppDiagnostics::defaultSegments,
        [now] {
            if (holdWrites) {
                teardownReached.wait(false);
            }
            return QDateTime::fromMSecsSinceEpoch(now, Qt::UTC);
        },
        false);
    static TeardownReached teardown;
    log.record("app.started");
    log.finishPendingWrites();
    QFile old(dir + "/vantraloom-2025-01-20.log");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.close();
    holdWrites = true;
    log.record("app.late");
}

TEST_F(AppDiagnosticsTest, EventsLeftAtExitAreWrittenAndOldFilesPruned) {
    const auto child = vltest::runChildTest("AppDiagnosticsAtExit.WritesWhatIsLeft", "diagnostics-at-exit",
                                            {{"VL_TEST_LOG_DIR", m_dir}});
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
    EXPECT_EQ(names(), QStringList{"vantraloom-2025-01-31.log"});
    QStringList events;
    for (const QByteArray& text : read("vantraloom-2025-01-31.log").split('\n')) {
        events << QJsonDocument::fromJson(text).object().value("event").toString();
    }
    EXPECT_EQ(events, QStringList({"app.started", "app.late", ""}));
}

TEST(AppDiagnosticsFields, ConnectionFieldsTellWhatIsConfiguredNeverWhat) {
    const vl::ConnectionSettings direct(QUuid::createUuid(), "ws://192.168.1.20:7400/", "", "", "", "Mac",
                                        std::nullopt);
    EXPECT_EQ(AppDiagnostics::connection(direct),
              AppDiagnostics::Fields({{"endpoint", "ws://192.168.1.20:7400"},
                                      {"mode", "direct"},
                                      {"hostConfigured", "false"},
                                      {"passwordConfigured", "false"},
                                      {"tlsPinConfigured", "false"}}));
    const vl::ConnectionSettings relay(QUuid::createUuid(), "wss://relay.example/r/abc?key=S3CRET", "host-1",
                                       " ", "AB:CD", "", vl::ConnectionMode::relay);
    const AppDiagnostics::Fields fields = AppDiagnostics::connection(relay);
    EXPECT_EQ(fields.value("endpoint"), "wss://relay.example:443");
    EXPECT_EQ(fields.value("mode"), "relay");
    EXPECT_EQ(fields.value("hostConfigured"), "true");
    EXPECT_EQ(fields.value("passwordConfigured"), "true"); // a secret of one space counts
    EXPECT_EQ(fields.value("tlsPinConfigured"), "true");
    for (const QString& value : fields) {
        EXPECT_FALSE(value.contains("S3CRET"));
    }
}

TEST(AppDiagnosticsFields, ErrorFieldsFollowOneUnderlyingLevel) {
    EXPECT_EQ(AppDiagnostics::error(PlatformError::url(vl::URLErrorCode::timedOut)),
              AppDiagnostics::Fields({{"domain", "NSURLErrorDomain"}, {"code", "-1001"}}));
    const PlatformError deeper(
        "Outer", 7, {},
        PlatformError::url(vl::URLErrorCode::cannotConnectToHost, {}, PlatformError::posix(ECONNREFUSED)));
    EXPECT_EQ(AppDiagnostics::error(deeper), AppDiagnostics::Fields({{"domain", "Outer"},
                                                                     {"code", "7"},
                                                                     {"underlyingDomain", "NSURLErrorDomain"},
                                                                     {"underlyingCode", "-1004"}}));
}

} // namespace
