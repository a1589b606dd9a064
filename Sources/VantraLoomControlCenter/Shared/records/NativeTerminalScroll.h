#pragma once

#include "Shared/codec/MessagePackValue.h"

#include <optional>

namespace vl {

// Builds the "session_scroll" request that scrolls the history of a Host's native terminal.
class NativeTerminalScroll {
public:
    // The request for `lines` lines (positive: up, negative: down) of session `sid`; nothing when
    // `sid` is outside 0–65535, `lines` is 0, or more than 100 lines either way.
    static std::optional<MessagePackValue::Map> fields(qint64 sid, qint64 lines);
};

} // namespace vl
