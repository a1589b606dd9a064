#pragma once

#include "platform/Error.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace vl {

// One local terminal child: a program started on the pseudo-terminal of a terminal view in place of
// a connection, either Herdr's attach to one of its panes or the companion tool's attach to a
// session of this computer's Host. Every id placed on its command line has passed
// validIdentifier(); the child gets only the allow-listed environment of environment().
struct TerminalLaunch {
    // The one refusal of a launch: an id that may not reach a command line.
    class LaunchError : public Error {
    public:
        enum class Kind { invalidIdentity };
        LaunchError()
            : Error(QStringLiteral(
                  "The Host or session ID is invalid. Refresh the session list and try again.")) {}
        Kind kind() const { return Kind::invalidIdentity; }
        bool operator==(const LaunchError&) const { return true; }
    };

    // Absolute path of the program.
    QString executable;
    // The arguments after the program name.
    QStringList arguments;
    // How to leave the attached view, in English.
    QString detachHint;
    // The child's PATH; none means the default rule of environment().
    std::optional<QString> searchPath;
    // Whether the child gets VL_SECRET: only the companion tool's attach uses the secret.
    bool passesSecret = false;

    // Herdr's attach to a terminal: "terminal", "attach", the terminal id. Throws LaunchError.
    static TerminalLaunch herdrTerminal(const QString& herdrExecutable, const QString& terminalId);
    // Herdr's attach to the agent of a pane: "agent", "attach", the pane id. Throws LaunchError.
    static TerminalLaunch herdrAgent(const QString& herdrExecutable, const QString& agentPaneId);
    // The companion tool's attach: "--host", the host id, "attach", "--", the session id, run
    // with the PATH the tool was found under. Throws LaunchError.
    static TerminalLaunch companionAttach(const QString& sessionId, const QString& hostId,
                                          const QString& cliPath, const QString& cliSearchPath);

    // Not empty, at most 256 bytes, only ASCII letters, digits and "-", ".", ":", "_", and not
    // starting with "-" (it would read as an option).
    static bool validIdentifier(const QString& id);

    // The environment with HERDR_SOCKET_PATH taken from VL_HERDR_SOCKET when that is set and not
    // empty.
    static QMap<QString, QString> herdrEnvironment(QMap<QString, QString> environment);

    // The complete environment of a local terminal child ("NAME=value" entries): the allow-listed
    // variables of `environment` with PATH rebuilt, then TERM, COLORTERM and LANG of our own.
    // VL_SECRET is among them only `withSecret`.
    static QStringList environment(const QMap<QString, QString>& environment,
                                   const std::optional<QString>& searchPath, bool withSecret);
    // The environment of this launch's child, from the application's environment.
    QStringList childEnvironment(const QMap<QString, QString>& applicationEnvironment) const {
        return environment(applicationEnvironment, searchPath, passesSecret);
    }

    // This computer's host id: HOST_ID when set and not empty (untrimmed), else the trimmed text of
    // the file in VL_HOST_ID_FILE (when set) or ".vantraloom/host-id" in the home folder. May be
    // empty. Throws PlatformFailure when the file cannot be read.
    static QString localHostId(const QMap<QString, QString>& environment);
    // The same with the process environment.
    static QString localHostId();

    // The process environment as a map.
    static QMap<QString, QString> processEnvironment();

    bool operator==(const TerminalLaunch&) const = default;
};

} // namespace vl
