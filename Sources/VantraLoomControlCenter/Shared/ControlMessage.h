#pragma once

#include "Shared/MessagePackValue.h"

#include <QString>
#include <optional>

namespace vl {

// A received control map, "t" included, as handed to a connection's listener. A plain value with
// no validation of its own; readers of records take `fields` or the whole message.
struct ControlMessage {
    MessagePackValue::Map fields;

    // The string under "t"; empty when "t" is absent or not a string.
    QString type() const;

    // The string under `key`; absent when the key is absent or holds another kind of value.
    std::optional<QString> string(const QString& key) const;

    // The requests without parameters, built once and shared by every sender.
    static const MessagePackValue::Map& sessionListRequest();
    static const MessagePackValue::Map& configGetRequest();
    static const MessagePackValue::Map& agentsRequest();

    bool operator==(const ControlMessage&) const = default;
};

} // namespace vl
