#include "Shared/records/SessionInfo.h"

#include "Shared/records/RecordFields.h"

namespace vl {

namespace {

template <typename T> size_t hashOptional(const std::optional<T>& value, size_t seed) {
    return value ? qHashMulti(seed, true, *value) : qHashMulti(seed, false);
}

} // namespace

std::optional<SessionInfo> SessionInfo::fromMap(const MessagePackValue::Map& map) {
    std::optional<QString> id = RecordFields::string(map, QStringLiteral("sessionId"));
    if (!id) {
        return std::nullopt;
    }
    SessionInfo session;
    session.sessionID = *id;
    const std::optional<QString> command = RecordFields::string(map, QStringLiteral("command"));
    session.command = command && !command->isEmpty() ? *command : *id;
    session.cols = RecordFields::integer(map, QStringLiteral("cols")).value_or(80);
    session.rows = RecordFields::integer(map, QStringLiteral("rows")).value_or(24);
    session.createdAtMilliseconds = RecordFields::number(map, QStringLiteral("createdAt")).value_or(0);
    session.viewers = RecordFields::integer(map, QStringLiteral("viewers")).value_or(0);
    session.source = RecordFields::string(map, QStringLiteral("source")).value_or(QStringLiteral("pty"));
    session.name = RecordFields::string(map, QStringLiteral("name"));
    session.workspace = RecordFields::string(map, QStringLiteral("workspace"));
    session.paneID = RecordFields::string(map, QStringLiteral("paneId"));
    session.agent = RecordFields::string(map, QStringLiteral("agent"));
    session.status = RecordFields::string(map, QStringLiteral("status"));
    session.completedAtMilliseconds = RecordFields::number(map, QStringLiteral("completedAt"));
    session.preview = RecordFields::string(map, QStringLiteral("preview"));
    return session;
}

size_t qHash(const SessionInfo& s, size_t seed) {
    seed = qHashMulti(seed, s.sessionID, s.command, s.cols, s.rows, s.createdAtMilliseconds, s.viewers,
                      s.source);
    for (const auto* text : {&s.name, &s.workspace, &s.paneID, &s.agent, &s.status, &s.preview}) {
        seed = hashOptional(*text, seed);
    }
    return hashOptional(s.completedAtMilliseconds, seed);
}

} // namespace vl
