#pragma once

#include "app/AgentRecord.h"

#include <QByteArray>
#include <QList>

namespace vl {

// The agent context document that the companion tool writes on this computer
// (".vantraloom/context.json", or the path in VL_CONTEXT_STATE). Only ever read here.
struct AgentContextSnapshot {
    // When the writer produced the document, milliseconds since 1970.
    double generatedAt = 0;
    QList<AgentRecord> records;

    // The whole document or nothing: invalid JSON, a missing or mistyped key, or any record that
    // fails to decode throws AgentDecodingError. Unknown keys are ignored at every level.
    static AgentContextSnapshot fromJson(const QByteArray& document);
    static AgentContextSnapshot fromJson(const QJsonValue& json);

    bool operator==(const AgentContextSnapshot&) const = default;
};

} // namespace vl
