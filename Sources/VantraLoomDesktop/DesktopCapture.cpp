#include "DesktopCapture.h"

#include "DesktopFailure.h"
#include "DesktopFrameSink.h"
#include "FrameStream.h"
#include "JpegEncoder.h"
#include "ScreenGrabber.h"

#include <algorithm>

namespace vld {

DesktopCapture::DesktopCapture() = default;

DesktopCapture::~DesktopCapture() {
    stop();
}

XConnection* DesktopCapture::connection() {
    if (mainConnection && mainConnection->lost()) {
        // The server went away; a later request may find a new one.
        grabber.reset();
        mainConnection.reset();
    }
    if (!mainConnection) {
        mainConnection = XConnection::open();
        if (mainConnection) {
            grabber = std::make_unique<ScreenGrabber>(*mainConnection);
        }
    }
    return mainConnection.get();
}

std::vector<Monitor> DesktopCapture::monitors() {
    XConnection* x = connection();
    return x ? x->monitors() : std::vector<Monitor>{};
}

QJsonArray DesktopCapture::displays() {
    const std::vector<Monitor> list = monitors();
    const Monitor* main = mainMonitor(list);
    QJsonArray result;
    for (const Monitor& monitor : list) {
        result.append(QJsonObject{{"id", static_cast<qint64>(monitor.id)},
                                  {"name", monitor.name},
                                  {"x", static_cast<double>(monitor.rect.x())},
                                  {"y", static_cast<double>(monitor.rect.y())},
                                  {"width", static_cast<double>(monitor.rect.width())},
                                  {"height", static_cast<double>(monitor.rect.height())},
                                  {"pixelWidth", monitor.rect.width()},
                                  {"pixelHeight", monitor.rect.height()},
                                  {"main", &monitor == main}});
    }
    return result;
}

bool DesktopCapture::screenAccess() {
    XConnection* x = connection();
    if (!x) {
        return false;
    }
    std::vector<std::uint8_t> pixel;
    return grabber->grab(QRect(0, 0, 1, 1), pixel);
}

std::optional<quint32> DesktopCapture::mainDisplay() {
    const std::vector<Monitor> list = monitors();
    const Monitor* main = mainMonitor(list);
    return main ? std::optional<quint32>(main->id) : std::nullopt;
}

QSize DesktopCapture::frameSize(QSize pixels, int maxWidth) {
    const int pw = std::max(pixels.width(), 1);
    const int ph = std::max(pixels.height(), 1);
    const int width = std::min(maxWidth, pw);
    const int height = std::max(1, static_cast<int>(static_cast<double>(ph) * width / pw));
    return {width, height};
}

DesktopCapture::Configuration DesktopCapture::configuration(std::optional<quint32> displayID, int maxWidth) {
    if (!screenAccess()) {
        throw DesktopFailure("Screen Recording permission is required for VantraLoom Desktop");
    }
    const std::vector<Monitor> list = monitors();
    const Monitor* main = mainMonitor(list);
    // Monitor ids are never 0, so 0 finds nothing.
    const quint32 wanted = displayID ? *displayID : main ? main->id : 0;
    const auto found =
        std::find_if(list.begin(), list.end(), [&](const Monitor& m) { return m.id == wanted; });
    if (found == list.end()) {
        throw DesktopFailure(
            "No shareable display. Unlock the Mac and check Screen Recording permission, then reconnect");
    }
    return {*found, frameSize(found->rect.size(), maxWidth)};
}

QJsonObject DesktopCapture::snapshot(std::optional<quint32> displayID, int maxWidth) {
    const qint64 token = currentGeneration;
    const Configuration config = configuration(displayID, maxWidth);
    std::vector<std::uint8_t> pixels;
    if (!grabber || !grabber->grab(config.monitor.rect, pixels)) {
        throw DesktopFailure("Screen capture failed");
    }
    // Grabs are synchronous, so only a stop run in between could move the generation on.
    if (token != currentGeneration) {
        throw DesktopFailure("Desktop capture cancelled");
    }
    const QByteArray data = frameJpeg(pixels, config.monitor.rect.width(), config.monitor.rect.height(),
                                      config.size.width(), config.size.height());
    return {{"displayId", static_cast<qint64>(config.monitor.id)},
            {"width", config.size.width()},
            {"height", config.size.height()},
            {"mime", "image/jpeg"},
            {"data", QString::fromLatin1(data.toBase64())}};
}

QJsonObject DesktopCapture::start(std::optional<quint32> displayID, int maxWidth, int fps, Emit sendEvent) {
    const qint64 token = currentGeneration + 1;
    stop();
    if (currentGeneration != token) {
        throw DesktopFailure("Desktop capture cancelled");
    }
    const Configuration config = configuration(displayID, maxWidth);
    if (currentGeneration != token) {
        throw DesktopFailure("Desktop capture cancelled");
    }
    const qint64 generation = token + 1;
    currentGeneration = generation;
    streamGeometry = DesktopGeometry{config.monitor.id, QRectF(config.monitor.rect)};
    // The frame thread talks to the server over a connection of its own.
    std::unique_ptr<XConnection> frameConnection = XConnection::open();
    if (!frameConnection) {
        throw DesktopFailure("Screen Recording permission is required for VantraLoom Desktop");
    }
    streamSink = std::make_shared<DesktopFrameSink>();
    FrameStream::Settings settings{config.monitor, config.size.width(), config.size.height(), fps,
                                   generation};
    stream =
        std::make_unique<FrameStream>(std::move(frameConnection), settings, streamSink, std::move(sendEvent));
    return {{"generation", generation},
            {"displayId", static_cast<qint64>(config.monitor.id)},
            {"width", config.size.width()},
            {"height", config.size.height()}};
}

void DesktopCapture::stop() {
    ++currentGeneration;
    if (streamSink) {
        streamSink->deactivate();
    }
    stream.reset();
    streamSink.reset();
    streamGeometry.reset();
}

} // namespace vld
