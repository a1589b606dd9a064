#pragma once

#include <QString>
#include <optional>

namespace vl {

// The route of a connection profile: through a relay, or straight to a LAN Host. A profile without
// a mode lets its URL decide (ConnectionSettings::isDirectConnection).
enum class ConnectionMode { relay, direct };

// "relay" or "direct": the form in which the mode is stored and exchanged.
QString rawValue(ConnectionMode mode);

// The mode of exactly "relay" or "direct" (case-sensitive); nothing for any other text.
std::optional<ConnectionMode> connectionModeFromRaw(const QString& raw);

} // namespace vl
