#include "DesktopOutput.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <cerrno>
#include <cmath>
#include <unistd.h>

namespace vld {
namespace {

bool representable(const QJsonValue& value) {
    if (value.isDouble()) {
        return std::isfinite(value.toDouble());
    }
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return std::all_of(array.begin(), array.end(), [](const QJsonValue& v) { return representable(v); });
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        return std::all_of(object.begin(), object.end(),
                           [](const QJsonValue& v) { return representable(v); });
    }
    return true;
}

} // namespace

void DesktopOutput::write(const QJsonObject& object) {
    if (!representable(object)) {
        return;
    }
    QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    line.append('\n');
    std::lock_guard guard(lock);
    const char* data = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += written;
        left -= written;
    }
}

void DesktopOutput::writeStreamFailure(const QString& text) {
    write(QJsonObject{{"ok", false}, {"error", text}});
}

} // namespace vld
