#pragma once

#include "Shared/codec/MessagePackValue.h"

#include <QHashFunctions>
#include <QString>
#include <optional>

namespace vl {

// One terminal session of a Host, as listed in "session_list_result". Only the id is required;
// every other key has a default, and no value is range-checked or trimmed.
struct SessionInfo {
    QString sessionID;
    QString command;
    qint64 cols = 80;
    qint64 rows = 24;
    double createdAtMilliseconds = 0;
    qint64 viewers = 0;
    // "pty" or "herdr" (a pane of the Herdr multiplexer); other values are kept as sent.
    QString source = QStringLiteral("pty");
    std::optional<QString> name;
    std::optional<QString> workspace;
    std::optional<QString> paneID;
    std::optional<QString> agent;
    std::optional<QString> status;
    std::optional<double> completedAtMilliseconds;
    std::optional<QString> preview;

    const QString& id() const { return sessionID; }

    // Nothing exactly when "sessionId" is absent or not a string.
    static std::optional<SessionInfo> fromMap(const MessagePackValue::Map& map);

    bool operator==(const SessionInfo&) const = default;
};

size_t qHash(const SessionInfo& session, size_t seed = 0);

} // namespace vl
