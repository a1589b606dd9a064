#include "Support/RecordingClientListener.h"

#include <QTest>

namespace vltest {

using vl::ConnectionState;
using vl::ControlMessage;
using vl::VantraloomClient;

void RecordingClientListener::client(VantraloomClient* client, const ConnectionState& changedState) {
    m_reports.push_back({Report::Kind::state, client, changedState, {}, {}, 0});
}

void RecordingClientListener::clientIsReady(VantraloomClient* client) {
    m_reports.push_back({Report::Kind::ready, client, std::nullopt, {}, {}, 0});
}

void RecordingClientListener::client(VantraloomClient* client, const ControlMessage& receivedControl) {
    m_reports.push_back({Report::Kind::control, client, std::nullopt, receivedControl, {}, 0});
}

void RecordingClientListener::client(VantraloomClient* client, const QByteArray& receivedPTYOutput, int sid) {
    m_reports.push_back({Report::Kind::ptyOutput, client, std::nullopt, {}, receivedPTYOutput, sid});
}

QList<ConnectionState> RecordingClientListener::states() const {
    QList<ConnectionState> result;
    for (const Report& report : m_reports) {
        if (report.state) {
            result.append(*report.state);
        }
    }
    return result;
}

QStringList RecordingClientListener::timeline() const {
    QStringList result;
    for (const Report& report : m_reports) {
        switch (report.kind) {
        case Report::Kind::state:
            result.append(report.state->debugDescription());
            break;
        case Report::Kind::ready:
            result.append(QStringLiteral("ready"));
            break;
        case Report::Kind::control:
            result.append(QStringLiteral("ctl:") + report.control.type());
            break;
        case Report::Kind::ptyOutput:
            result.append(QStringLiteral("pty:") + QString::number(report.sid));
            break;
        }
    }
    return result;
}

int RecordingClientListener::readyCount() const {
    return int(std::count_if(m_reports.begin(), m_reports.end(),
                             [](const Report& r) { return r.kind == Report::Kind::ready; }));
}

QList<ControlMessage> RecordingClientListener::controls(const QString& type) const {
    QList<ControlMessage> result;
    for (const Report& report : m_reports) {
        if (report.kind == Report::Kind::control && (type.isEmpty() || report.control.type() == type)) {
            result.append(report.control);
        }
    }
    return result;
}

bool RecordingClientListener::waitForState(ConnectionState::Kind kind, int timeoutMs) {
    return QTest::qWaitFor(
        [&] {
            return std::any_of(m_reports.begin(), m_reports.end(),
                               [&](const Report& r) { return r.state && r.state->kind() == kind; });
        },
        timeoutMs);
}

bool RecordingClientListener::waitForReady(int timeoutMs) {
    return QTest::qWaitFor([&] { return readyCount() > 0; }, timeoutMs);
}

bool RecordingClientListener::waitForControl(const QString& type, int timeoutMs) {
    return QTest::qWaitFor([&] { return !controls(type).isEmpty(); }, timeoutMs);
}

bool RecordingClientListener::waitForReports(size_t count, int timeoutMs) {
    return QTest::qWaitFor([&] { return m_reports.size() >= count; }, timeoutMs);
}

std::optional<ConnectionState> RecordingClientListener::lastState() const {
    for (auto it = m_reports.rbegin(); it != m_reports.rend(); ++it) {
        if (it->state) {
            return it->state;
        }
    }
    return std::nullopt;
}

} // namespace vltest
