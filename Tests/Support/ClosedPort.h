#pragma once

#include <QHostAddress>
#include <QTcpServer>

namespace vltest {

// A loopback port that nothing listens on: one the system just handed out and that was released
// again, so connecting to it is refused.
inline quint16 closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace vltest
