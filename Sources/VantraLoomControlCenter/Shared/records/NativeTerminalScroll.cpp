#include "Shared/records/NativeTerminalScroll.h"

#include "Shared/records/ControlMessageType.h"

namespace vl {

std::optional<MessagePackValue::Map> NativeTerminalScroll::fields(qint64 sid, qint64 lines) {
    if (sid < 0 || sid > 65535 || lines == 0 || lines < -100 || lines > 100) {
        return std::nullopt;
    }
    return MessagePackValue::Map{
        {QStringLiteral("t"), MessagePackValue::fromString(QString(ControlMessageType::sessionScroll))},
        {QStringLiteral("sid"), MessagePackValue::fromInt(sid)},
        {QStringLiteral("direction"),
         MessagePackValue::fromString(lines > 0 ? QStringLiteral("up") : QStringLiteral("down"))},
        {QStringLiteral("lines"), MessagePackValue::fromInt(lines > 0 ? lines : -lines)},
    };
}

} // namespace vl
