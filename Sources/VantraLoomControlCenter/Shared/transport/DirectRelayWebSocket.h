#pragma once

#include "Shared/transport/RelayWebSocket.h"

#include <QMap>
#include <QString>

#include <functional>

namespace vl {

// A transport to a LAN Host: RelayWebSocket plus three callbacks that the client sets once, before
// resume(). Each runs on the main thread, asynchronously, with the value the field held when the
// call was scheduled.
class DirectRelayWebSocket : public RelayWebSocket {
public:
    using EventFields = QMap<QString, QString>;

    ~DirectRelayWebSocket() override;

    // Once, when the WebSocket handshake has succeeded.
    std::function<void()> onOpen;
    // When the peer closes, with its close code.
    std::function<void(int closeCode)> onClose;
    // Transport diagnostics that the client records as connection events.
    std::function<void(const QString& event, const EventFields& fields)> onEvent;
};

} // namespace vl
