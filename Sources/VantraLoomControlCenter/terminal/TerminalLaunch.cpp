#include "terminal/TerminalLaunch.h"

#include "platform/Paths.h"
#include "platform/PlatformFailure.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <cerrno>
#include <pwd.h>
#include <unistd.h>

namespace vl {

namespace {

const QString herdrDetachHint = QStringLiteral("Ctrl-B, Q to detach");

void requireIdentifier(const QString& id) {
    if (!TerminalLaunch::validIdentifier(id))
        throw TerminalLaunch::LaunchError();
}

// The home folder of the account, whatever HOME says.
QString accountHome() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return QString::fromLocal8Bit(entry->pw_dir);
    return QDir::homePath();
}

} // namespace

TerminalLaunch TerminalLaunch::herdrTerminal(const QString& herdrExecutable, const QString& terminalId) {
    requireIdentifier(terminalId);
    return {herdrExecutable,
            {QStringLiteral("terminal"), QStringLiteral("attach"), terminalId},
            herdrDetachHint,
            std::nullopt,
            false};
}

TerminalLaunch TerminalLaunch::herdrAgent(const QString& herdrExecutable, const QString& agentPaneId) {
    requireIdentifier(agentPaneId);
    return {herdrExecutable,
            {QStringLiteral("agent"), QStringLiteral("attach"), agentPaneId},
            herdrDetachHint,
            std::nullopt,
            false};
}

TerminalLaunch TerminalLaunch::companionAttach(const QString& sessionId, const QString& hostId,
                                               const QString& cliPath, const QString& cliSearchPath) {
    requireIdentifier(sessionId);
    requireIdentifier(hostId);
    return {cliPath,
            {QStringLiteral("--host"), hostId, QStringLiteral("attach"), QStringLiteral("--"), sessionId},
            QStringLiteral("Ctrl-] to detach"),
            cliSearchPath,
            true};
}

bool TerminalLaunch::validIdentifier(const QString& id) {
    const QByteArray bytes = id.toUtf8();
    if (bytes.isEmpty() || bytes.size() > 256 || bytes.front() == '-')
        return false;
    for (const char byte : bytes) {
        const bool allowed = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                             (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == ':' ||
                             byte == '_';
        if (!allowed)
            return false;
    }
    return true;
}

QMap<QString, QString> TerminalLaunch::herdrEnvironment(QMap<QString, QString> environment) {
    const QString socket = environment.value(QStringLiteral("VL_HERDR_SOCKET"));
    if (!socket.isEmpty())
        environment.insert(QStringLiteral("HERDR_SOCKET_PATH"), socket);
    return environment;
}

QStringList TerminalLaunch::environment(const QMap<QString, QString>& source,
                                        const std::optional<QString>& searchPath, bool withSecret) {
    QMap<QString, QString> variables = herdrEnvironment(source);
    if (!withSecret)
        variables.remove(QStringLiteral("VL_SECRET"));
    const auto inherited = variables.constFind(QStringLiteral("PATH"));
    const QString path =
        searchPath
            ? *searchPath
            : QDir(accountHome()).filePath(QStringLiteral(".local/bin")) + QLatin1Char(':') +
                  (inherited != variables.constEnd() ? *inherited
                                                     : QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin"));
    variables.insert(QStringLiteral("PATH"), path);

    static const char* const allowed[] = {
        "HOME",
        "USER",
        "LOGNAME",
        "PATH",
        "TMPDIR",
        "RELAY_URL",
        "VL_SETTINGS",
        "VL_SECRET",
        "VL_TLS_PIN",
        "HTTP_PROXY",
        "HTTPS_PROXY",
        "ALL_PROXY",
        "NO_PROXY",
        "HERDR_SOCKET_PATH",
        "HERDR_CONFIG_PATH",
        "HERDR_SESSION",
    };
    QStringList entries;
    for (const char* name : allowed) {
        const QString key = QString::fromLatin1(name);
        const auto found = variables.constFind(key);
        if (found != variables.constEnd())
            entries.append(key + QLatin1Char('=') + *found);
    }
    entries << QStringLiteral("TERM=xterm-256color") << QStringLiteral("COLORTERM=truecolor")
            << QStringLiteral("LANG=en_US.UTF-8");
    return entries;
}

QString TerminalLaunch::localHostId(const QMap<QString, QString>& environment) {
    const QString hostId = environment.value(QStringLiteral("HOST_ID"));
    if (!hostId.isEmpty())
        return hostId;
    const auto file = environment.constFind(QStringLiteral("VL_HOST_ID_FILE"));
    const QString path = file != environment.constEnd()
                             ? *file
                             : QDir(Paths::vantraloomDirectory()).filePath(QStringLiteral("host-id"));
    QFile input(path);
    if (!input.open(QIODevice::ReadOnly)) {
        const int code = input.error() == QFileDevice::OpenError && !input.exists() ? ENOENT : EACCES;
        throw PlatformFailure(PlatformError(PlatformError::posixDomain, code));
    }
    return QString::fromUtf8(input.readAll()).trimmed();
}

QString TerminalLaunch::localHostId() {
    return localHostId(processEnvironment());
}

QMap<QString, QString> TerminalLaunch::processEnvironment() {
    QMap<QString, QString> variables;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString& key : system.keys())
        variables.insert(key, system.value(key));
    return variables;
}

} // namespace vl
