#pragma once

#include <QHashFunctions>
#include <QString>

namespace vl {

// One Host of a relay, as listed in "host_list_result" (read with ControlMessage::hosts()).
struct HostInfo {
    QString hostID;
    QString name;

    const QString& id() const { return hostID; }

    bool operator==(const HostInfo&) const = default;
};

inline size_t qHash(const HostInfo& host, size_t seed = 0) {
    return qHashMulti(seed, host.hostID, host.name);
}

} // namespace vl
