#pragma once

#include "Shared/records/ControlMessage.h"

#include <QJsonValue>
#include <QList>
#include <QString>
#include <optional>

namespace vl {

// Who is attached to a relay: the relay, its Hosts and its clients, as a star around the relay.
// Read from "relay_topology" or from a LAN relay child's "topology" event, and kept only when it
// passes isValid(), so views never see a malformed or oversized graph.
struct RelayTopology {
    struct Node {
        enum class Role { relay, host, client };

        QString id;
        Role role = Role::client;
        QString name;
        std::optional<QString> hostId;
        qint64 connections = 0;

        bool operator==(const Node&) const = default;
    };

    struct Edge {
        QString from;
        QString to;

        bool operator==(const Edge&) const = default;
    };

    // At most this much JSON text is decoded.
    static constexpr qsizetype maximumJsonSize = 262144;

    QString relayId;
    QString selfNodeId;
    std::optional<QString> selectedHostId;
    qint64 generatedAt = 0;
    QList<Node> nodes;
    QList<Edge> edges;
    bool truncated = false;

    // One relay node that is the relay, the self node present, bounded texts and counts, and
    // exactly one edge from every other node to the relay.
    bool isValid() const;

    // The topology of a JSON object tree; nothing when the tree is not a JSON document (a NaN or
    // infinite number included), its text exceeds maximumJsonSize, a key is missing or of the
    // wrong type (a fractional number where an integer belongs), or the result is not valid.
    static std::optional<RelayTopology> decode(const QJsonValue& json);

    // The topology of a "relay_topology" message: its whole map turned into JSON (binary values
    // become null) and read as above.
    static std::optional<RelayTopology> decode(const ControlMessage& message);

    bool operator==(const RelayTopology&) const = default;
};

QString rawValue(RelayTopology::Node::Role role);
std::optional<RelayTopology::Node::Role> relayTopologyRoleFromRaw(const QString& raw);

} // namespace vl
