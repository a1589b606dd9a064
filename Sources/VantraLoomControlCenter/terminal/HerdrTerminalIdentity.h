#pragma once

#include "app/AgentRecord.h"
#include "platform/Error.h"
#include "terminal/TerminalLaunch.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <chrono>
#include <optional>

namespace vl {

// The panes of Herdr, the outside terminal multiplexer that holds local agents: a snapshot of its
// state, the agent records made from it, and the way back from a record to its pane and to the
// launch that attaches to it. Pure functions but for snapshot(), which runs Herdr and blocks.
class HerdrTerminalIdentity {
public:
    class ResolutionError : public Error {
    public:
        enum class Kind {
            unavailable,
            missingPane,
            ambiguousPane,
            invalidSnapshot,
            nativeTerminalUnavailable
        };
        explicit ResolutionError(Kind kind);
        Kind kind() const { return m_kind; }
        bool operator==(const ResolutionError& other) const { return m_kind == other.m_kind; }

    private:
        Kind m_kind;
    };

    // How long a child asked to end may take before it is killed.
    static constexpr std::chrono::milliseconds terminationGrace{1000};

    struct Snapshot {
        QByteArray data;
        // The Herdr executable that printed it.
        QString executable;
    };

    // Runs "herdr api snapshot" with the first executable of ~/.local/bin/herdr,
    // /opt/homebrew/bin/herdr and /usr/local/bin/herdr, with the application's environment but the
    // connection secret. Throws ResolutionError (unavailable) for no executable, a non-zero exit or
    // no answer within `timeout` (the child is then asked to end, and killed with its process group
    // when it does not), PlatformFailure when it cannot start.
    static Snapshot snapshot(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The same with an explicit list of candidates and environment (tests use fake executables).
    static Snapshot snapshot(const QStringList& candidates, const QMap<QString, QString>& environment,
                             std::chrono::milliseconds timeout);
    // The executables snapshot() tries, in order.
    static QStringList candidateExecutables();

    // One record per pane, in the order of "panes"; all or nothing (throws ResolutionError).
    static QList<AgentRecord> agents(const QByteArray& snapshot, const QDateTime& now);

    // The pane id of a Herdr record: its session id after "herdr:", which must agree with the
    // recorded pane id when there is one. Throws TerminalLaunch::LaunchError.
    static QString paneId(const QString& sessionId, const std::optional<QString>& recordedPaneId);

    // The launch that attaches to the pane: its terminal when Herdr names one, else its agent.
    // Throws ResolutionError or TerminalLaunch::LaunchError.
    static TerminalLaunch launch(const QString& paneId, const QByteArray& snapshot,
                                 const QString& executable);

    HerdrTerminalIdentity() = delete;
};

} // namespace vl
