#pragma once

#include <QJsonObject>
#include <QStringList>
#include <memory>

namespace vld {

class DesktopAccessibility;
class DesktopCapture;
class DesktopInput;
class DesktopOutput;

// Checks and runs one request at a time on the main thread and writes its reply. Once closed it
// stays closed: requests are consumed without replies.
class DesktopDriver {
public:
    DesktopDriver(DesktopOutput& output, std::unique_ptr<DesktopCapture> capture,
                  std::unique_ptr<DesktopInput> input, std::unique_ptr<DesktopAccessibility> accessibility);
    ~DesktopDriver();

    // `givenWay`: the kept ids of requests that gave way to this one (pointer moves), answered as it
    // is, before it.
    void handle(const QJsonObject& request, const QStringList& givenWay = {});
    // Closes the driver, lets go of held input and stops the capture, once: later calls do nothing.
    void shutdown();
    bool isClosed() const { return closed; }

    DesktopCapture& capture() { return *desktopCapture; }

private:
    QJsonObject run(const QString& op, const QJsonObject& request, std::optional<quint32> displayID,
                    int maxWidth);
    QJsonObject permissions(const QJsonObject& request);
    QJsonObject pointer(const QJsonObject& request, std::optional<quint32> displayID);

    DesktopOutput& output;
    std::unique_ptr<DesktopCapture> desktopCapture;
    std::unique_ptr<DesktopInput> input;
    std::unique_ptr<DesktopAccessibility> accessibility;
    bool closed = false;
};

} // namespace vld
