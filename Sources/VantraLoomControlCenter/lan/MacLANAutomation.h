#pragma once

#include <QFuture>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include "Shared/codec/MessagePackValue.h"
#include "peer/MacPeerCancellation.h"
#include "peer/MacPeerPermission.h"

#include <functional>
#include <memory>

namespace vl {

class MacLANService;
class MacLANServices;

// The process-wide handler of the app-control actions of the LAN services ("bridge", "status",
// "update.check", "relay.ensure", "sharing.join", "connection.add"). Actions that start a
// service answer once the started child is ready, with the endpoint the caller can use. It
// reaches the control-center model through a weak reference that the model sets when it starts.
class MacLANAutomation {
public:
    static MacLANAutomation& shared();

    // Services other than the shared ones, for tests.
    explicit MacLANAutomation(MacLANServices& services);

    // The control-center model, held weakly (cleared when the model is destroyed).
    QPointer<QObject> model;
    // This computer's LAN addresses; tests inject their own.
    std::function<QList<struct LANAddress>()> addresses;
    // The interface of the default IPv4 route, preferred when several addresses could serve.
    std::function<QString()> defaultInterface;
    // The pause between two looks at a starting service, and how many looks it gets.
    int waitRoundMs = 100;
    int waitRounds = 400;

    // Answers one request map; fails with the text the caller is to see.
    // `cancelled`, when given, is asked on every round of a wait for a started service.
    QFuture<QJsonObject> handle(const QJsonObject& request, std::function<bool()> cancelled = {});

    // The peers' "vantraloom.lan" op: only "status", "relay.ensure" and "sharing.join", only for
    // a grant that is enabled and may execute. `done` gets the peer reply map.
    void peer(const MessagePackValue::Map& args, const MacPeerPermission& permission,
              std::shared_ptr<MacPeerCancellation> cancellation,
              std::function<void(MessagePackValue::Map)> done);

    bool busy() const { return m_busy; }

private:
    QFuture<QJsonObject> relayEnsure(const QJsonObject& request, const std::function<bool()>& cancelled);
    QFuture<QJsonObject> sharingJoin(const QJsonObject& request, const std::function<bool()>& cancelled);
    QJsonObject connectionAdd(const QJsonObject& request);
    QList<struct LANAddress> reachableAddresses() const;
    // Finishes once `service` is ready under `generation`; fails otherwise.
    QFuture<void> ready(MacLANService& service, const QUuid& generation, std::function<bool()> cancelled);

    MacLANServices& m_services;
    bool m_busy = false;
};

} // namespace vl
