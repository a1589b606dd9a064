#pragma once

#include "DesktopGeometry.h"
#include "XConnection.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSize>
#include <functional>
#include <memory>
#include <optional>

namespace vld {

class FrameStream;
class ScreenGrabber;
struct DesktopFrameSink;

// The displays, one-off JPEG snapshots and the one frame stream, all on the main thread. The
// generation tells current frames and input from stale ones: every stop adds 1, a start adds 2.
class DesktopCapture {
public:
    using Emit = std::function<void(const QJsonObject&)>;

    DesktopCapture();
    ~DesktopCapture();

    // The RandR monitors in server order (empty without a display).
    std::vector<Monitor> monitors();
    QJsonArray displays();
    // The display opens and a grab works: the stand-in for screen-recording access.
    bool screenAccess();
    // The display input aims at when the request names none: the primary monitor, else the first.
    std::optional<quint32> mainDisplay();

    QJsonObject snapshot(std::optional<quint32> displayID, int maxWidth);
    QJsonObject start(std::optional<quint32> displayID, int maxWidth, int fps, Emit sendEvent);
    void stop();

    qint64 generation() const { return currentGeneration; }
    const std::optional<DesktopGeometry>& geometry() const { return streamGeometry; }
    const std::shared_ptr<DesktopFrameSink>& sink() const { return streamSink; }

    // The frame size for a display `pixels` wide and high, capped at `maxWidth`.
    static QSize frameSize(QSize pixels, int maxWidth);

private:
    struct Configuration {
        Monitor monitor;
        QSize size;
    };
    XConnection* connection();
    Configuration configuration(std::optional<quint32> displayID, int maxWidth);

    std::unique_ptr<XConnection> mainConnection;
    std::unique_ptr<ScreenGrabber> grabber;
    std::unique_ptr<FrameStream> stream;
    std::shared_ptr<DesktopFrameSink> streamSink;
    std::optional<DesktopGeometry> streamGeometry;
    qint64 currentGeneration = 0;
};

} // namespace vld
