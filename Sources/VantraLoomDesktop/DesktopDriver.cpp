#include "DesktopDriver.h"

#include "DesktopAccessibility.h"
#include "DesktopCapture.h"
#include "DesktopFailure.h"
#include "DesktopFrameSink.h"
#include "DesktopInput.h"
#include "DesktopOutput.h"
#include "NumericChecks.h"
#include "TextLimits.h"

#include <QJsonArray>
#include <cmath>

namespace vld {
namespace {

const QString unsupported = "Unsupported desktop operation";

QString stringOr(const QJsonValue& value) {
    return value.isString() ? value.toString() : QString();
}

// "ack" and "pointer" read the generation leniently: any integral number, no range.
std::optional<qint64> integralGeneration(const QJsonValue& value) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9.0e15) {
        return std::nullopt;
    }
    return static_cast<qint64>(number);
}

bool isInputOperation(const QString& op) {
    return op == "pointer" || op == "key" || op == "text" || op == "scroll" || op == "space" || op == "press";
}

} // namespace

DesktopDriver::DesktopDriver(DesktopOutput& output, std::unique_ptr<DesktopCapture> capture,
                             std::unique_ptr<DesktopInput> input,
                             std::unique_ptr<DesktopAccessibility> accessibility)
    : output(output), desktopCapture(std::move(capture)), input(std::move(input)),
      accessibility(std::move(accessibility)) {}

DesktopDriver::~DesktopDriver() = default;

void DesktopDriver::shutdown() {
    // Once: the end of input and a signal may both ask, and each wait for programs would add up.
    if (closed) {
        return;
    }
    closed = true;
    input->shutdown();
    desktopCapture->stop();
}

void DesktopDriver::handle(const QJsonObject& request, const QStringList& givenWay) {
    if (closed) {
        return;
    }
    const QString id = firstCharacters(stringOr(request.value("id")), 128);
    const QString op = stringOr(request.value("op"));
    QJsonObject data;
    try {
        const int maxWidth =
            static_cast<int>(integerNumber(valueOr(request.value("maxWidth"), 1920), "maxWidth", 320, 4096));
        std::optional<quint32> displayID;
        if (request.contains("displayId")) {
            displayID =
                static_cast<quint32>(integerNumber(request.value("displayId"), "displayId", 1, 4294967295.0));
        }
        if (isInputOperation(op) && request.contains("generation")) {
            const qint64 generation = integerNumber(request.value("generation"), "generation", 0, 2147483647);
            if (generation != desktopCapture->generation()) {
                throw DesktopFailure("Stale desktop generation");
            }
        }
        data = run(op, request, displayID, maxWidth);
    } catch (const DesktopFailure& failure) {
        if (!closed) {
            for (const QString& answered : givenWay + QStringList{id}) {
                output.write(QJsonObject{{"id", answered}, {"ok", false}, {"error", failure.description}});
            }
        }
        return;
    } catch (const DesktopStopped&) {
        return;
    }
    if (!closed) {
        for (const QString& answered : givenWay + QStringList{id}) {
            if (!answered.isEmpty()) {
                output.write(QJsonObject{{"id", answered}, {"ok", true}, {"data", data}});
            }
        }
    }
}

QJsonObject DesktopDriver::run(const QString& op, const QJsonObject& request,
                               std::optional<quint32> displayID, int maxWidth) {
    const QJsonObject delivered{{"state", "delivered"}};
    if (op == "status") {
        return {{"platform", "darwin"},
                {"screenRecording", desktopCapture->screenAccess()},
                {"accessibility", input->trusted()},
                {"displays", desktopCapture->displays()}};
    }
    if (op == "permissions") {
        return permissions(request);
    }
    if (op == "displays") {
        return {{"displays", desktopCapture->displays()}};
    }
    if (op == "capture") {
        return desktopCapture->snapshot(displayID, maxWidth);
    }
    if (op == "start") {
        input->release();
        const int fps = static_cast<int>(finiteNumber(valueOr(request.value("fps"), 12), "fps", 1, 30));
        return desktopCapture->start(displayID, maxWidth, fps,
                                     [this](const QJsonObject& event) { output.write(event); });
    }
    if (op == "ack") {
        const std::optional<qint64> generation = integralGeneration(request.value("generation"));
        if (generation == desktopCapture->generation() && desktopCapture->sink()) {
            desktopCapture->sink()->clearPending();
        }
        return {};
    }
    if (op == "stop") {
        input->release();
        desktopCapture->stop();
        return {};
    }
    if (op == "release") {
        input->release();
        return {};
    }
    if (op == "pointer") {
        return pointer(request, displayID);
    }
    if (op == "key") {
        input->key(request);
        return delivered;
    }
    if (op == "text") {
        if (!request.value("text").isString()) {
            throw DesktopFailure("text is required");
        }
        input->text(request.value("text").toString());
        return delivered;
    }
    if (op == "scroll") {
        input->scroll(request);
        return delivered;
    }
    if (op == "space") {
        input->space(stringOr(request.value("direction")));
        return delivered;
    }
    if (op == "inspect") {
        std::optional<qint32> pid;
        if (request.contains("pid")) {
            pid = static_cast<qint32>(integerNumber(request.value("pid"), "pid", 1, 2147483647));
        }
        return {{"windows", accessibility->inspect(pid)}, {"expiresInMs", 30000}};
    }
    if (op == "press") {
        if (!input->trusted()) {
            throw DesktopFailure("Accessibility permission is required for VantraLoom Desktop");
        }
        accessibility->press(stringOr(request.value("controlId")));
        return delivered;
    }
    throw DesktopFailure(unsupported);
}

QJsonObject DesktopDriver::permissions(const QJsonObject& request) {
    input->release();
    const QString kind = stringOr(request.value("kind"));
    if (kind == "screen") {
        return {{"granted", desktopCapture->screenAccess()}};
    }
    if (kind == "input") {
        // This desktop's way of asking applications for their controls; nothing to prompt for.
        accessibility->enableApplications();
        return {{"granted", input->trusted()}};
    }
    if (kind == "sharing") {
        // Nothing here opens a sharing panel; the instruction still tells the user what to do.
        return {{"settingsOpened", false},
                {"instruction",
                 QString::fromUtf8("开启屏幕共享，仅允许你的账户访问。锁屏连接使用系统共享服务。")}};
    }
    throw DesktopFailure("Permission kind must be screen, input or sharing");
}

QJsonObject DesktopDriver::pointer(const QJsonObject& request, std::optional<quint32> displayID) {
    const std::optional<qint64> generation = integralGeneration(request.value("generation"));
    if (generation && *generation != desktopCapture->generation()) {
        throw DesktopFailure("Stale desktop generation");
    }
    std::optional<quint32> target = displayID;
    if (!target && desktopCapture->geometry()) {
        target = desktopCapture->geometry()->displayID;
    }
    if (!target) {
        target = desktopCapture->mainDisplay();
    }
    // Fresh bounds: a monitor may have moved since the stream started.
    for (const Monitor& monitor : desktopCapture->monitors()) {
        if (target && monitor.id == *target) {
            input->pointer(request, DesktopGeometry{monitor.id, QRectF(monitor.rect)});
            return {{"state", "delivered"}};
        }
    }
    throw DesktopFailure("Display is no longer available");
}

} // namespace vld
