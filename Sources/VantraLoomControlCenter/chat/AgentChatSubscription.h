#pragma once

#include "Shared/codec/MessagePackValue.h"
#include "Shared/records/ControlMessage.h"

#include <QString>
#include <optional>

namespace vl {

// Which conversation a chat session follows, under which generation, and whether it is live. The
// session raises the generation on every subscribe and every close, so replies that belong to an
// older subscription stop matching.
struct AgentChatSubscription {
    QString conversationID;
    qint64 generation = 0;
    bool active = false;

    AgentChatSubscription() = default;
    explicit AgentChatSubscription(QString conversationID) : conversationID(std::move(conversationID)) {}

    // The fields of an "agent_chat_earlier" request for the page before `cursor`; nothing while the
    // subscription is not active or for a negative cursor.
    std::optional<MessagePackValue::Map> earlier(const QString& requestID, qint64 cursor) const;

    // Whether `message` belongs to this live subscription: its "conversationId" is this string and
    // its "generation" is an integer equal to the current one.
    bool accepts(const ControlMessage& message) const;

    bool operator==(const AgentChatSubscription&) const = default;
};

} // namespace vl
