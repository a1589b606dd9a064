#include "FrameStream.h"

#include "DesktopFailure.h"
#include "DesktopFrameSink.h"
#include "JpegEncoder.h"
#include "ScreenGrabber.h"

#include <QString>
#include <chrono>

namespace vld {

FrameStream::FrameStream(std::unique_ptr<XConnection> connection, Settings settings,
                         std::shared_ptr<DesktopFrameSink> sink, Emit sendEvent)
    : connection(std::move(connection)), settings(std::move(settings)), sink(std::move(sink)),
      sendEvent(std::move(sendEvent)) {
    thread = std::thread([this] { run(); });
}

FrameStream::~FrameStream() {
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

bool FrameStream::waitForTick() {
    std::unique_lock guard(lock);
    wake.wait_for(guard, std::chrono::microseconds(1'000'000 / settings.fps), [this] { return stopping; });
    return !stopping;
}

bool FrameStream::monitorPresent() {
    for (const Monitor& monitor : connection->monitors()) {
        if (monitor.id == settings.monitor.id) {
            return true;
        }
    }
    return false;
}

void FrameStream::run() {
    ScreenGrabber grabber(*connection);
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> lastSent;
    const QRect rect = settings.monitor.rect;
    bool first = true;
    while (first || waitForTick()) {
        first = false;
        if (connection->lost() || !monitorPresent() || connection->lost()) {
            sendEvent(QJsonObject{{"event", "error"},
                                  {"generation", settings.generation},
                                  {"error", "Screen capture stopped; unlock the Mac and check permission"}});
            return;
        }
        if (!grabber.grab(rect, pixels)) {
            continue;
        }
        // An unchanged screen is idle: nothing new to show, and it never occupies the gate.
        if (pixels == lastSent || !sink->admit()) {
            continue;
        }
        lastSent.swap(pixels);
        try {
            const QByteArray data =
                frameJpeg(lastSent, rect.width(), rect.height(), settings.width, settings.height);
            sendEvent(QJsonObject{{"event", "frame"},
                                  {"generation", settings.generation},
                                  {"displayId", static_cast<qint64>(settings.monitor.id)},
                                  {"width", settings.width},
                                  {"height", settings.height},
                                  {"mime", "image/jpeg"},
                                  {"data", QString::fromLatin1(data.toBase64())}});
        } catch (const DesktopFailure& failure) {
            // The frame still counts as in flight until the controller acknowledges it.
            sendEvent(QJsonObject{
                {"event", "error"}, {"generation", settings.generation}, {"error", failure.description}});
        }
    }
}

} // namespace vld
