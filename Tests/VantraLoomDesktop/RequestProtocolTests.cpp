#include "DesktopAccessibility.h"
#include "DesktopCapture.h"
#include "DesktopDriver.h"
#include "DesktopInput.h"
#include "DesktopOutput.h"
#include "LineReader.h"
#include "RequestLoop.h"
#include "RequestQueue.h"
#include "StopNotice.h"
#include "Support/HelperProcess.h"
#include "Support/TestEnvironment.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using vldtest::HelperProcess;

namespace {

QJsonObject failure(const QString& id, const QString& text) {
    return {{"id", id}, {"ok", false}, {"error", text}};
}
QJsonObject streamFailure(const QString& text) {
    return {{"ok", false}, {"error", text}};
}

QByteArray line(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + "\n";
}

} // namespace

// Every row is one line sent to the running helper and the one line it must answer, or nothing. A
// "marker" request after each row shows that nothing else was written.
TEST(DesktopRequests, AnswersEachLineAsTheProtocolSays) {
    if (!vltest::hasDisplay()) {
        GTEST_SKIP() << "needs the test display";
    }
    const QString longId = QString(200, 'x');
    const struct {
        const char* what;
        QByteArray line;
        QJsonObject expected; // empty: no output at all
    } rows[] = {
        {"success without id is silent", line({{"op", "status"}}), {}},
        {"empty id still gets a failure", line({{"id", ""}, {"op", "bogus"}}),
         failure("", "Unsupported desktop operation")},
        {"long id echoed cut", line({{"id", longId}, {"op", "bogus"}}),
         failure(longId.left(128), "Unsupported desktop operation")},
        {"numeric id is empty: silent success", line({{"id", 5}, {"op", "status"}}), {}},
        {"numeric id is empty: failure", line({{"id", 5}, {"op", "bogus"}}),
         failure("", "Unsupported desktop operation")},
        {"missing op", line({{"id", "r"}}), failure("r", "Unsupported desktop operation")},
        {"op of another type", line({{"id", "r"}, {"op", 5}}), failure("r", "Unsupported desktop operation")},
        {"op compared exactly", line({{"id", "r"}, {"op", "Status"}}),
         failure("r", "Unsupported desktop operation")},
        {"maxWidth below", line({{"id", "r"}, {"op", "status"}, {"maxWidth", 100}}),
         failure("r", "Invalid maxWidth")},
        {"maxWidth above", line({{"id", "r"}, {"op", "status"}, {"maxWidth", 4097}}),
         failure("r", "Invalid maxWidth")},
        {"maxWidth boolean", line({{"id", "r"}, {"op", "status"}, {"maxWidth", true}}),
         failure("r", "Invalid maxWidth")},
        {"maxWidth string", line({{"id", "r"}, {"op", "status"}, {"maxWidth", "800"}}),
         failure("r", "Invalid maxWidth")},
        {"maxWidth null", line({{"id", "r"}, {"op", "status"}, {"maxWidth", QJsonValue::Null}}),
         failure("r", "Invalid maxWidth")},
        {"maxWidth fraction", line({{"id", "r"}, {"op", "status"}, {"maxWidth", 800.5}}),
         failure("r", "Invalid integer maxWidth")},
        {"maxWidth low end", line({{"op", "status"}, {"maxWidth", 320}}), {}},
        {"maxWidth high end", line({{"op", "status"}, {"maxWidth", 4096}}), {}},
        {"displayId zero", line({{"id", "r"}, {"op", "displays"}, {"displayId", 0}}),
         failure("r", "Invalid displayId")},
        {"displayId beyond 32 bits", line({{"id", "r"}, {"op", "displays"}, {"displayId", 4294967296.0}}),
         failure("r", "Invalid displayId")},
        {"displayId boolean", line({{"id", "r"}, {"op", "displays"}, {"displayId", true}}),
         failure("r", "Invalid displayId")},
        {"displayId high end", line({{"op", "displays"}, {"displayId", 4294967295.0}}), {}},
        {"generation matches", line({{"id", "r"}, {"op", "text"}, {"generation", 0}}),
         failure("r", "text is required")},
        {"generation stale", line({{"id", "r"}, {"op", "text"}, {"generation", 1}}),
         failure("r", "Stale desktop generation")},
        {"generation negative", line({{"id", "r"}, {"op", "text"}, {"generation", -1}}),
         failure("r", "Invalid generation")},
        {"generation beyond", line({{"id", "r"}, {"op", "text"}, {"generation", 2147483648.0}}),
         failure("r", "Invalid generation")},
        {"generation boolean", line({{"id", "r"}, {"op", "text"}, {"generation", false}}),
         failure("r", "Invalid generation")},
        {"generation fraction", line({{"id", "r"}, {"op", "text"}, {"generation", 0.5}}),
         failure("r", "Invalid integer generation")},
        {"no generation is never stale", line({{"id", "r"}, {"op", "text"}}),
         failure("r", "text is required")},
        {"generation ignored by other ops", line({{"op", "status"}, {"generation", -1}}), {}},
        {"fps below", line({{"id", "r"}, {"op", "start"}, {"fps", 0.5}}), failure("r", "Invalid fps")},
        {"fps above", line({{"id", "r"}, {"op", "start"}, {"fps", 31}}), failure("r", "Invalid fps")},
        {"fps boolean", line({{"id", "r"}, {"op", "start"}, {"fps", true}}), failure("r", "Invalid fps")},
        {"ack of no stream", line({{"id", "r"}, {"op", "ack"}, {"generation", 7}}),
         QJsonObject{{"id", "r"}, {"ok", true}, {"data", QJsonObject{}}}},
        {"permissions without kind", line({{"id", "r"}, {"op", "permissions"}}),
         failure("r", "Permission kind must be screen, input or sharing")},
        {"permissions sharing", line({{"id", "r"}, {"op", "permissions"}, {"kind", "sharing"}}),
         QJsonObject{
             {"id", "r"},
             {"ok", true},
             {"data", QJsonObject{{"settingsOpened", false},
                                  {"instruction",
                                   QString::fromUtf8(
                                       "开启屏幕共享，仅允许你的账户访问。锁屏连接使用系统共享服务。")}}}}},
        {"pointer at an unknown display",
         line({{"id", "r"}, {"op", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"displayId", 4242}}),
         failure("r", "Display is no longer available")},
        {"array", "[1,2]\n", streamFailure("Invalid desktop request")},
        {"number", "5\n", streamFailure("Invalid desktop request")},
        {"not JSON", "{op: status}\n", streamFailure("Invalid desktop request")},
        {"empty line", "\n", streamFailure("Invalid desktop request")},
        {"carriage return", "{\"id\":\"r\",\"op\":\"bogus\"}\r\n",
         failure("r", "Unsupported desktop operation")},
        {"invalid UTF-8 in a string", "{\"id\":\"r\xff\",\"op\":\"bogus\"}\n",
         failure(QString::fromUtf8("r\uFFFD"), "Unsupported desktop operation")},
    };
    HelperProcess helper;
    int marker = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        helper.sendRaw(row.line);
        const QString markerId = QString("marker-%1").arg(++marker);
        helper.send({{"id", markerId}, {"op", "ack"}});
        if (!row.expected.isEmpty()) {
            EXPECT_EQ(helper.next(), row.expected);
        }
        EXPECT_EQ(helper.next().value("id").toString(), markerId);
    }
    const QJsonObject status = helper.call("s", {{"op", "status"}});
    EXPECT_EQ(status.value("data").toObject().value("platform"), "darwin");
    EXPECT_TRUE(status.value("data").toObject().value("screenRecording").toBool());
    EXPECT_FALSE(status.value("data").toObject().value("displays").toArray().isEmpty());
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_TRUE(helper.rest.isEmpty());
}

TEST(DesktopRequests, LineSizeLimitCountsBytes) {
    // Exactly at the limit: served.
    {
        HelperProcess helper;
        QByteArray request = R"({"id":"big","op":"bogus"})";
        request += QByteArray(vld::LineReader::maxLineBytes - request.size(), ' ');
        helper.sendRaw(request + "\r\n");
        EXPECT_EQ(helper.next(), failure("big", "Unsupported desktop operation"));
        EXPECT_EQ(helper.finish(), 0);
    }
    // One byte over: refused, reading ends and later lines get no reply; the helper exits cleanly.
    {
        HelperProcess helper;
        helper.sendRaw(QByteArray(vld::LineReader::maxLineBytes + 1, ' ') + "\n" +
                       line({{"id", "after"}, {"op", "bogus"}}));
        EXPECT_EQ(helper.next(), streamFailure("Desktop request too large"));
        EXPECT_EQ(helper.finish(), 0);
        EXPECT_TRUE(helper.rest.isEmpty());
    }
}

TEST(DesktopRequests, EndOfInputEndsTheHelper) {
    HelperProcess helper;
    helper.sendRaw(R"({"id":"last","op":"bogus"})"); // a last line without "\n" still counts
    EXPECT_EQ(helper.finish(), 0);
    // The reader asks for the shutdown at the end of input; whether the last line was answered
    // first depends on timing, but never more than that one line.
    EXPECT_LE(helper.rest.size(), 1);
}

namespace {

// Input that counts how often it was told the helper ends.
struct CountingInput : vld::DesktopInput {
    int& shutdowns;
    explicit CountingInput(int& shutdowns) : shutdowns(shutdowns) {}
    bool trusted() override { return true; }
    void pointer(const QJsonObject&, const vld::DesktopGeometry&) override {}
    void key(const QJsonObject&) override {}
    void text(const QString&) override {}
    void scroll(const QJsonObject&) override {}
    void space(const QString&) override {}
    void release() override {}
    void shutdown() override { ++shutdowns; }
};

struct NoAccessibility : vld::DesktopAccessibility {
    QJsonArray inspect(std::optional<qint32>) override { return {}; }
    void press(const QString&) override {}
    void enableApplications() override {}
};

} // namespace

// The end of input asks for the shutdown, and the drained queue asks again: the input is told once.
// (Its shutdown may wait for programs to read what was typed; twice, the helper would take twice as
// long to end.)
TEST(DesktopRequests, TheInputHearsOnceThatTheHelperEnds) {
    int shutdowns = 0;
    const int discard = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(discard, 0);
    vld::DesktopOutput output(discard);
    vld::RequestQueue queue;
    vld::StopNotice stop;
    vld::DesktopDriver driver(output, std::make_unique<vld::DesktopCapture>(),
                              std::make_unique<CountingInput>(shutdowns),
                              std::make_unique<NoAccessibility>());
    bool finished = false;
    vld::RequestLoop loop(queue, driver, output, stop, [&] { finished = true; });
    queue.setWakeUp([&loop] { loop.wakeUp(); });
    queue.finish();
    loop.scheduleShutdown();
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 10000));
    EXPECT_EQ(shutdowns, 1);
    ::close(discard);
}
