#pragma once

#include "Shared/codec/MessagePackValue.h"
#include "Shared/records/HostInfo.h"
#include "Shared/records/SessionInfo.h"

#include <QList>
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

    // The sessions of a "session_list_result": every map under "sessions" that gives a record, in
    // order; empty when "sessions" is absent or not an array.
    QList<SessionInfo> sessions() const;

    // The Hosts of a "host_list_result": every map under "hosts" with a string "hostId", named by
    // its non-empty "name" or else by its id; empty when "hosts" is absent or not an array.
    QList<HostInfo> hosts() const;

    // The requests without parameters, built once and shared by every sender.
    static const MessagePackValue::Map& sessionListRequest();
    static const MessagePackValue::Map& configGetRequest();
    static const MessagePackValue::Map& agentsRequest();

    bool operator==(const ControlMessage&) const = default;
};

} // namespace vl
