#include "PatternWindow.h"
#include "Support/HelperProcess.h"
#include "XvfbServer.h"

#include <QImage>
#include <gtest/gtest.h>

using vldtest::HelperProcess;
using vldtest::PatternWindow;
using vldtest::XvfbServer;

namespace {

// How long a test waits to be sure that no frame comes: several ticks at 30 frames a second.
constexpr int quietMs = 400;

struct StreamFixture : ::testing::Test {
    XvfbServer server{320, 200};
    std::unique_ptr<PatternWindow> pattern;
    std::unique_ptr<HelperProcess> helper;

    void SetUp() override {
        ASSERT_TRUE(server.started());
        pattern = std::make_unique<PatternWindow>(server.display(), PatternWindow::quadrants(320, 200));
        ASSERT_TRUE(pattern->shown());
        helper = std::make_unique<HelperProcess>(server.display());
    }
    qint64 start() {
        const QJsonObject reply = helper->call("start", {{"op", "start"}, {"fps", 30}});
        EXPECT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
        return reply.value("data").toObject().value("generation").toInteger();
    }
    QColor topLeft(const QJsonObject& frame) {
        const QImage image =
            QImage::fromData(QByteArray::fromBase64(frame.value("data").toString().toLatin1()), "JPEG");
        return image.pixelColor(80, 50);
    }
};

} // namespace

TEST_F(StreamFixture, GenerationsMoveByTwoPerStartAndOnePerStop) {
    EXPECT_EQ(start(), 2);
    EXPECT_EQ(start(), 4);
    helper->call("stop", {{"op", "stop"}});
    EXPECT_EQ(start(), 7);

    HelperProcess fresh(server.display());
    EXPECT_EQ(fresh.call("start", {{"op", "start"}}).value("data").toObject().value("generation"), 2);
    fresh.call("stop", {{"op", "stop"}});
    EXPECT_EQ(fresh.call("t", {{"op", "text"}, {"generation", 3}}).value("error"), "text is required");
    EXPECT_EQ(fresh.call("start", {{"op", "start"}}).value("data").toObject().value("generation"), 5);
    EXPECT_EQ(fresh.finish(), 0);
    EXPECT_EQ(helper->finish(), 0);
}

TEST_F(StreamFixture, OneFrameInFlightUntilTheCurrentGenerationIsAcknowledged) {
    const QJsonObject started = helper->call("start", {{"op", "start"}, {"fps", 30}, {"maxWidth", 320}});
    const qint64 generation = started.value("data").toObject().value("generation").toInteger();
    const QJsonObject first = helper->event();
    ASSERT_EQ(first.value("event"), "frame");
    EXPECT_EQ(first.value("generation").toInteger(), generation);
    EXPECT_EQ(first.value("displayId"), started.value("data").toObject().value("displayId"));
    EXPECT_EQ(first.value("width"), 320);
    EXPECT_EQ(first.value("height"), 200);
    EXPECT_EQ(first.value("mime"), "image/jpeg");

    // The screen changes, but the first frame is still with the controller.
    pattern->repaint(0, Qt::yellow);
    EXPECT_TRUE(helper->event(quietMs).isEmpty());
    // An acknowledgement of an older generation changes nothing.
    helper->call("old", {{"op", "ack"}, {"generation", generation - 1}});
    EXPECT_TRUE(helper->event(quietMs).isEmpty());
    // A snapshot meanwhile leaves the stream alone.
    EXPECT_TRUE(helper->call("shot", {{"op", "capture"}}).value("ok").toBool());
    EXPECT_TRUE(helper->event(quietMs).isEmpty());

    helper->call("ack", {{"op", "ack"}, {"generation", generation}});
    const QJsonObject second = helper->event();
    ASSERT_EQ(second.value("event"), "frame");
    EXPECT_EQ(second.value("generation").toInteger(), generation);
    EXPECT_NEAR(topLeft(second).green(), 255, 24);

    // Acknowledged and nothing changes: no frame. A repaint: exactly one.
    helper->call("ack2", {{"op", "ack"}, {"generation", generation}});
    EXPECT_TRUE(helper->event(quietMs).isEmpty());
    pattern->repaint(0, Qt::magenta);
    const QJsonObject third = helper->event();
    ASSERT_EQ(third.value("event"), "frame");
    EXPECT_NEAR(topLeft(third).blue(), 255, 24);
    EXPECT_NEAR(topLeft(third).green(), 0, 24);

    // Stopping ends the frames for good.
    helper->call("stop", {{"op", "stop"}});
    helper->call("ack3", {{"op", "ack"}, {"generation", generation}});
    pattern->repaint(0, Qt::cyan);
    EXPECT_TRUE(helper->event(quietMs).isEmpty());
    EXPECT_EQ(helper->finish(), 0);
    EXPECT_TRUE(helper->rest.isEmpty());
}

TEST_F(StreamFixture, LosingTheServerStopsTheStreamOnceAndTheHelperKeepsServing) {
    const qint64 generation = start();
    ASSERT_EQ(helper->event().value("event"), "frame");
    helper->call("ack", {{"op", "ack"}, {"generation", generation}});
    pattern.reset();
    server.kill();

    // Acknowledged, the stream may still send the frame of the closed window before it sees the end.
    QJsonObject stopped = helper->event();
    if (stopped.value("event") == "frame") {
        stopped = helper->event();
    }
    EXPECT_EQ(stopped,
              QJsonObject({{"event", "error"},
                           {"generation", generation},
                           {"error", "Screen capture stopped; unlock the Mac and check permission"}}));
    const QJsonObject status = helper->call("status", {{"op", "status"}});
    EXPECT_EQ(status.value("data").toObject().value("screenRecording"), false);
    EXPECT_EQ(helper->finish(), 0);
    int stoppedEvents = 0;
    for (const QJsonObject& line : helper->events + helper->rest) {
        stoppedEvents += line.value("event") == "error";
    }
    EXPECT_EQ(stoppedEvents, 0); // the one above was the only one
}
