#include "DesktopCapture.h"
#include "PatternWindow.h"
#include "Support/HelperProcess.h"
#include "XConnection.h"
#include "XvfbServer.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

using vldtest::HelperProcess;
using vldtest::PatternWindow;
using vldtest::XvfbServer;

namespace {

QImage decode(const QJsonObject& data) {
    return QImage::fromData(QByteArray::fromBase64(data.value("data").toString().toLatin1()), "JPEG");
}

} // namespace

TEST(DesktopCapture, FrameSizeFollowsTheDisplaysAspectUnderTheWidthCap) {
    const struct {
        QSize pixels;
        int maxWidth;
        QSize expected;
    } rows[] = {
        {{2560, 1600}, 1280, {1280, 800}},
        {{1920, 1080}, 1000, {1000, 562}},
        {{1440, 900}, 4096, {1440, 900}},
        {{4000, 1}, 320, {320, 1}},
        {{0, 0}, 320, {1, 1}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(vld::DesktopCapture::frameSize(row.pixels, row.maxWidth), row.expected)
            << row.pixels.width();
    }
}

// Snapshots of a known picture at the sizes the controller asks for.
TEST(DesktopCapture, SnapshotsShowThePaintedPatternScaled) {
    const struct {
        int width, height, maxWidth;
        QSize expected;
    } rows[] = {
        {2560, 1600, 1280, {1280, 800}},
        {1920, 1080, 1000, {1000, 562}},
        {640, 400, 4096, {640, 400}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.width);
        XvfbServer server(row.width, row.height);
        ASSERT_TRUE(server.started());
        const auto patches = PatternWindow::quadrants(row.width, row.height);
        PatternWindow pattern(server.display(), patches);
        ASSERT_TRUE(pattern.shown());
        HelperProcess helper(server.display());
        const QJsonObject reply = helper.call("c", {{"op", "capture"}, {"maxWidth", row.maxWidth}});
        ASSERT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
        const QJsonObject data = reply.value("data").toObject();
        EXPECT_EQ(data.value("mime"), "image/jpeg");
        EXPECT_EQ(QSize(data.value("width").toInt(), data.value("height").toInt()), row.expected);
        const QImage image = decode(data);
        ASSERT_EQ(image.size(), row.expected);
        const double scale = double(row.expected.width()) / row.width;
        for (const auto& patch : patches) {
            EXPECT_TRUE(vldtest::looksLike(image, patch.rect, scale, patch.color))
                << patch.color.name().toStdString();
        }
        EXPECT_EQ(helper.finish(), 0);
    }
}

TEST(DesktopCapture, ListsEveryMonitorWithOneMain) {
    XvfbServer server(1600, 600);
    ASSERT_TRUE(server.started());
    PatternWindow pattern(server.display(),
                          {{QRect(0, 0, 800, 600), Qt::red}, {QRect(800, 0, 800, 600), Qt::blue}});
    Display* dpy = pattern.connection().display();
    // Two monitors side by side in place of the server's single one: the left one takes over the
    // server's output, which hides the monitor the server made for it.
    XRRScreenResources* resources = XRRGetScreenResources(dpy, pattern.connection().root());
    ASSERT_TRUE(resources && resources->noutput > 0);
    const char* names[] = {"LEFT", "RIGHT"};
    for (int i = 0; i < 2; ++i) {
        XRRMonitorInfo* monitor = XRRAllocateMonitor(dpy, i == 0 ? 1 : 0);
        if (i == 0) {
            monitor->outputs[0] = resources->outputs[0];
        }
        monitor->name = XInternAtom(dpy, names[i], False);
        monitor->x = i * 800;
        monitor->width = 800;
        monitor->height = 600;
        monitor->mwidth = 200;
        monitor->mheight = 150;
        monitor->primary = i == 1;
        XRRSetMonitor(dpy, pattern.connection().root(), monitor);
        XRRFreeMonitors(monitor);
    }
    XRRFreeScreenResources(resources);
    XSync(dpy, False);
    ASSERT_EQ(pattern.connection().monitors().size(), 2u);

    HelperProcess helper(server.display());
    const QJsonArray displays =
        helper.call("d", {{"op", "displays"}}).value("data").toObject().value("displays").toArray();
    ASSERT_EQ(displays.size(), 2) << QJsonDocument(displays).toJson().toStdString();
    // In the server's order, which puts the primary monitor first.
    const QJsonObject right = displays[0].toObject(), left = displays[1].toObject();
    EXPECT_EQ(left.value("name"), "LEFT");
    EXPECT_EQ(right.value("name"), "RIGHT");
    EXPECT_EQ(left.value("main"), false);
    EXPECT_EQ(right.value("main"), true);
    EXPECT_EQ(right.value("x").toDouble(), 800.0);
    EXPECT_EQ(right.value("pixelWidth").toInt(), 800);
    EXPECT_EQ(right.value("id").toInteger(), qint64(XInternAtom(dpy, "RIGHT", True)));

    // A snapshot of the chosen monitor shows only its part of the screen.
    const QJsonObject shot =
        helper.call("c", {{"op", "capture"}, {"displayId", left.value("id")}}).value("data").toObject();
    EXPECT_EQ(shot.value("displayId"), left.value("id"));
    EXPECT_TRUE(vldtest::looksLike(decode(shot), QRect(0, 0, 800, 600), 1.0, Qt::red));
    const QJsonObject unknown = helper.call("u", {{"op", "capture"}, {"displayId", 4242}});
    EXPECT_EQ(unknown.value("error"),
              "No shareable display. Unlock the Mac and check Screen Recording permission, then reconnect");
    EXPECT_EQ(helper.finish(), 0);
}

TEST(DesktopCapture, WithoutADisplayNothingIsListedAndCaptureIsRefused) {
    HelperProcess helper(":99999");
    const QJsonObject status = helper.call("s", {{"op", "status"}}).value("data").toObject();
    EXPECT_EQ(status.value("screenRecording"), false);
    EXPECT_EQ(status.value("displays"), QJsonArray());
    EXPECT_EQ(helper.call("c", {{"op", "capture"}}).value("error"),
              "Screen Recording permission is required for VantraLoom Desktop");
    EXPECT_EQ(helper.call("p", {{"op", "start"}}).value("error"),
              "Screen Recording permission is required for VantraLoom Desktop");
    // The failed start still stopped: generation 1, so generation 0 is stale now.
    EXPECT_EQ(helper.call("t", {{"op", "text"}, {"generation", 0}}).value("error"),
              "Stale desktop generation");
    EXPECT_EQ(helper.call("t2", {{"op", "text"}, {"generation", 1}}).value("error"), "text is required");
    EXPECT_EQ(helper.finish(), 0);
}
