#pragma once

#include "Shared/client/ConnectionState.h"
#include "Shared/records/ControlMessage.h"

#include <QByteArray>

#include <memory>

namespace vl {

class VantraloomClient;

// The receiver of everything a relay client reports. Every call runs on the main thread from the
// event loop, never from inside one of the client's own operations, after the client's state has
// changed. A listener that holds several clients over time compares `client` with the one it
// holds now: a replaced client may still deliver what it had queued.
//
// Clients hold their listener weakly: a destroyed listener receives nothing more, and a client
// whose listener is gone drops its reports.
class VantraloomClientListener {
public:
    VantraloomClientListener();
    virtual ~VantraloomClientListener();
    VantraloomClientListener(const VantraloomClientListener&) = delete;
    VantraloomClientListener& operator=(const VantraloomClientListener&) = delete;

    // The client's new state.
    virtual void client(VantraloomClient* client, const ConnectionState& changedState) = 0;
    // The handshake is done; requests may be sent.
    virtual void clientIsReady(VantraloomClient* client) = 0;
    // One control message, "t" included.
    virtual void client(VantraloomClient* client, const ControlMessage& receivedControl) = 0;
    // Terminal output of the session with the numeric id `sid`.
    virtual void client(VantraloomClient* client, const QByteArray& receivedPTYOutput, int sid) = 0;

private:
    friend class VantraloomClient;
    // What clients hold a weak reference to; it expires with the listener.
    struct Anchor {
        VantraloomClientListener* listener;
    };
    std::shared_ptr<Anchor> m_anchor;
};

} // namespace vl
