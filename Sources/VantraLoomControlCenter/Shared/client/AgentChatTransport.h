#pragma once

#include "Shared/codec/MessagePackValue.h"

namespace vl {

class VantraloomClient;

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

    // Whether the listener reports of `client` are this transport's. A transport is usually the
    // client itself; one that wraps a client answers for the client it wraps.
    virtual bool reportsAs(const VantraloomClient* client) const;
};

} // namespace vl
