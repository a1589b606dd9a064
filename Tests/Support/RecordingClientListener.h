#pragma once

#include "Shared/client/VantraloomClient.h"
#include "Shared/client/VantraloomClientListener.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <vector>

namespace vltest {

// A client listener that keeps every report in arrival order, for tests that check what a client
// told its owner and when.
class RecordingClientListener : public vl::VantraloomClientListener {
public:
    struct Report {
        enum class Kind { state, ready, control, ptyOutput };
        Kind kind;
        vl::VantraloomClient* client = nullptr;
        std::optional<vl::ConnectionState> state;
        vl::ControlMessage control;
        QByteArray data;
        int sid = 0;
    };

    void client(vl::VantraloomClient* client, const vl::ConnectionState& changedState) override;
    void clientIsReady(vl::VantraloomClient* client) override;
    void client(vl::VantraloomClient* client, const vl::ControlMessage& receivedControl) override;
    void client(vl::VantraloomClient* client, const QByteArray& receivedPTYOutput, int sid) override;

    const std::vector<Report>& reports() const { return m_reports; }
    void clear() { m_reports.clear(); }

    QList<vl::ConnectionState> states() const;
    // "connecting, authenticating, connected, ready, ...": states, ready, control types as "ctl:<t>"
    // and PTY output as "pty:<sid>", for compact expectations.
    QStringList timeline() const;
    int readyCount() const;
    QList<vl::ControlMessage> controls(const QString& type = {}) const;

    // Waits until a state of `kind` has been reported (counting from the start).
    bool waitForState(vl::ConnectionState::Kind kind, int timeoutMs = 15000);
    bool waitForReady(int timeoutMs = 15000);
    bool waitForControl(const QString& type, int timeoutMs = 15000);
    bool waitForReports(size_t count, int timeoutMs = 15000);
    // The last reported state, if any.
    std::optional<vl::ConnectionState> lastState() const;

private:
    std::vector<Report> m_reports;
};

} // namespace vltest
