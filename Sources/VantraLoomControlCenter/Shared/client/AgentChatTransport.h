#pragma once

#include "Shared/codec/MessagePackValue.h"

namespace vl {

// The connection an agent chat session talks through. The chat session holds at most one and makes
// it from a profile and a listener; the relay client is the one implementation.
class AgentChatTransport {
public:
    virtual ~AgentChatTransport();

    // Opens the transport; the outcome reaches the listener.
    virtual void connect() = 0;
    // Encodes one control map as a control frame and sends it; true when it was accepted for
    // sending (not that it was written).
    virtual bool sendControl(const MessagePackValue::Map& fields) = 0;
    // Closes the transport.
    virtual void disconnect() = 0;
};

} // namespace vl
