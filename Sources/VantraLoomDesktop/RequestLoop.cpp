#include "RequestLoop.h"

#include "DesktopDriver.h"
#include "DesktopOutput.h"
#include "RequestQueue.h"
#include "StopNotice.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace vld {

RequestLoop::RequestLoop(RequestQueue& queue, DesktopDriver& driver, DesktopOutput& output, StopNotice& stop,
                         std::function<void()> finished)
    : queue(queue), driver(driver), output(output), stop(stop), finished(std::move(finished)) {}

void RequestLoop::scheduleShutdown() {
    shutdownRequested = true;
    stop.raise();
    wakeUp();
}

void RequestLoop::wakeUp() {
    QMetaObject::invokeMethod(
        this, [this] { drain(); }, Qt::QueuedConnection);
}

void RequestLoop::drain() {
    while (!done) {
        if (shutdownRequested.exchange(false)) {
            driver.shutdown();
        }
        if (stop.raised() && !driver.isClosed()) {
            return;
        }
        std::optional<QueuedRequest> line = queue.take();
        if (!line) {
            if (queue.drained()) {
                done = true;
                driver.shutdown();
                finished();
            }
            return;
        }
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line->line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            // Written even once closed: the controller learns its line was not understood.
            output.writeStreamFailure("Invalid desktop request");
            continue;
        }
        driver.handle(document.object(), line->givenWay);
    }
}

} // namespace vld
