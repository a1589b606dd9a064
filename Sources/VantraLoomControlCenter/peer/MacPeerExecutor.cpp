#include "peer/MacPeerExecutor.h"

#include "cli/CLIDiscovery.h"
#include "cli/CLIInstallation.h"
#include "cli/MacBrowserConnection.h"
#include "peer/MacPeerFailure.h"
#include "peer/MacPeerFiles.h"
#include "platform/ChildSpawn.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vl {

namespace {

MessagePackValue str(const QString& text) {
    return MessagePackValue::fromString(text);
}

MessagePackValue::Map failed(const QString& text) {
    return {{QStringLiteral("ok"), MessagePackValue::fromBool(false)}, {QStringLiteral("error"), str(text)}};
}

MessagePackValue::Map succeeded(MessagePackValue data) {
    return {{QStringLiteral("ok"), MessagePackValue::fromBool(true)},
            {QStringLiteral("data"), std::move(data)}};
}

// An error that reaches the peer only as the general text.
struct GeneralFailure : Error {};

// One captured stream: the read end of a pipe, drained without blocking, kept up to the limit.
class PeerOutput {
public:
    PeerOutput() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw GeneralFailure();
        }
        m_read = ends[0];
        m_write = ends[1];
        ::fcntl(m_read, F_SETFL, ::fcntl(m_read, F_GETFL) | O_NONBLOCK);
    }
    ~PeerOutput() {
        closeWrite();
        if (m_read >= 0) {
            ::close(m_read);
        }
    }
    PeerOutput(const PeerOutput&) = delete;
    PeerOutput& operator=(const PeerOutput&) = delete;

    int readEnd() const { return m_read; }
    int writeEnd() const { return m_write; }
    void closeWrite() {
        if (m_write >= 0) {
            ::close(m_write);
            m_write = -1;
        }
    }
    // Reads what is there; bytes over the limit are read and dropped, so the child never blocks.
    void drain() {
        char chunk[8192];
        for (;;) {
            const ssize_t n = ::read(m_read, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            const qsizetype room = MacPeerExecutor::outputLimit - m_bytes.size();
            if (n > room) {
                m_clipped = true;
            }
            m_bytes.append(chunk, std::min<qsizetype>(n, std::max<qsizetype>(room, 0)));
        }
    }
    QString text() const { return QString::fromUtf8(m_bytes); }
    bool truncated() const { return m_clipped; }

private:
    int m_read = -1;
    int m_write = -1;
    QByteArray m_bytes;
    bool m_clipped = false;
};

// The started command until it is reaped. Its group is killed only while the command itself still
// runs, so what a finished command left running on purpose (a server started with "nohup … &")
// stays; and never once the command is reaped, when its pid, the group's id, may be another
// process's. The cancellation may call killGroup() from another thread at any time, even after
// the runner has returned.
class RunningChild {
public:
    explicit RunningChild(pid_t pid) : m_pid(pid) {}

    bool hasExited() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == m_pid;
    }
    void killGroup() {
        std::lock_guard guard(m_lock);
        if (!m_reaped && !hasExited()) {
            ::kill(-m_pid, SIGKILL);
        }
    }
    // The wait status, once the command has ended.
    int reap() {
        {
            std::lock_guard guard(m_lock);
            m_reaped = true;
        }
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

private:
    const pid_t m_pid;
    std::mutex m_lock;
    bool m_reaped = false;
};

// The first word looked up on the child's PATH (a word with "/" is a path), as execvp would, but
// without ever taking a word for an assignment.
QString lookUp(const QString& word, const QMap<QString, QString>& environment) {
    if (word.contains(QLatin1Char('/'))) {
        return word;
    }
    if (word.isEmpty()) {
        throw GeneralFailure();
    }
    for (const QString& folder :
         environment.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString candidate = folder + QLatin1Char('/') + word;
        const QByteArray encoded = QFile::encodeName(candidate);
        struct stat st {};
        if (::stat(encoded.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(encoded.constData(), X_OK) == 0) {
            return candidate;
        }
    }
    throw GeneralFailure();
}

MessagePackValue::Map runCommand(const MessagePackValue::Map& args, const MacPeerPermission& permission,
                                 MacPeerCancellation& cancellation,
                                 const QMap<QString, QString>& environment) {
    const MessagePackValue argvValue = args.value(QStringLiteral("argv"));
    const MessagePackValue::Array* argvArray = argvValue.asArray();
    if (!argvArray || argvArray->isEmpty() || argvArray->size() > 256) {
        throw MacPeerFailure(QStringLiteral("exec: invalid argv"));
    }
    QStringList argv;
    qsizetype bytes = 0;
    for (const MessagePackValue& word : *argvArray) {
        if (!word.asString() || word.asString()->contains(QChar(u'\0'))) {
            throw MacPeerFailure(QStringLiteral("exec: invalid argv"));
        }
        argv.append(*word.asString());
        bytes += word.asString()->toUtf8().size();
    }
    if (bytes > 65536) {
        throw MacPeerFailure(QStringLiteral("exec: command too large"));
    }
    const bool shell = args.value(QStringLiteral("shell")) == MessagePackValue::fromBool(true);

    QString executable;
    QStringList arguments;
    if (shell) {
        const QStringList shells =
            CLIDiscovery::shellPaths(environment.contains(QStringLiteral("SHELL"))
                                         ? std::optional(environment.value(QStringLiteral("SHELL")))
                                         : std::nullopt);
        executable = shells.isEmpty() ? QStringLiteral("/bin/zsh") : shells.first();
        arguments = {QStringLiteral("-lic"), argv.join(QLatin1Char(' '))};
    } else {
        executable = lookUp(argv.first(), environment);
        arguments = argv.mid(1);
    }

    const MessagePackValue cwdValue = args.value(QStringLiteral("cwd"));
    QString cwd = cwdValue.asString() ? *cwdValue.asString() : permission.roots.value(0);
    if (cwd.contains(QChar(u'\0'))) {
        throw MacPeerFailure(QStringLiteral("exec: invalid cwd"));
    }
    if (!cwd.startsWith(QLatin1Char('/'))) {
        const QString base = permission.roots.isEmpty() ? QDir::currentPath() : permission.roots.first();
        cwd = cwd.isEmpty() ? base : base + QLatin1Char('/') + cwd;
    }

    PeerOutput out;
    PeerOutput err;
    if (cancellation.isStopped()) {
        return MacPeerExecutor::cancelled();
    }

    pid_t pid = -1;
    try {
        pid = ChildSpawn::start(executable, arguments, environment, cwd, out.writeEnd(), err.writeEnd());
    } catch (...) {
        throw GeneralFailure();
    }
    out.closeWrite();
    err.closeWrite();

    const auto child = std::make_shared<RunningChild>(pid);
    const auto killGroup = [child] { child->killGroup(); };
    if (cancellation.setHandler(killGroup)) {
        killGroup();
    }
    const qint64 timeout =
        std::clamp<qint64>(args.value(QStringLiteral("timeoutMs")).intValue().value_or(60000), 100, 60000);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    bool timedOut = false;
    for (;;) {
        if (child->hasExited()) {
            break;
        }
        if (cancellation.isStopped()) {
            killGroup();
            break;
        }
        if (Clock::now() >= deadline) {
            timedOut = true;
            killGroup();
            break;
        }
        pollfd fds[2] = {{out.readEnd(), POLLIN, 0}, {err.readEnd(), POLLIN, 0}};
        ::poll(fds, 2, 20);
        out.drain();
        err.drain();
    }
    cancellation.setHandler({});
    const int status = child->reap();
    // What the command wrote is in the pipes now; a background process that still holds them is
    // not waited for.
    out.drain();
    err.drain();

    if (cancellation.isStopped()) {
        return MacPeerExecutor::cancelled();
    }
    if (timedOut) {
        return {{QStringLiteral("ok"), MessagePackValue::fromBool(false)},
                {QStringLiteral("exit"), MessagePackValue::fromInt(124)},
                {QStringLiteral("error"), str(QStringLiteral("exec timed out"))},
                {QStringLiteral("stdout"), str(out.text())},
                {QStringLiteral("stderr"), str(err.text())}};
    }
    const int exit = WIFEXITED(status)     ? WEXITSTATUS(status)
                     : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                           : status;
    return {{QStringLiteral("ok"), MessagePackValue::fromBool(true)},
            {QStringLiteral("exit"), MessagePackValue::fromInt(exit)},
            {QStringLiteral("stdout"), str(out.text())},
            {QStringLiteral("stderr"), str(err.text())},
            {QStringLiteral("data"),
             MessagePackValue::fromMap({{QStringLiteral("truncated"),
                                         MessagePackValue::fromBool(out.truncated() || err.truncated())}})}};
}

} // namespace

MacPeerExecutor::Services MacPeerExecutor::Services::standard() {
    return Services{CLIInstallation(Paths::homeDirectory()).environment(),
                    [](const QStringList& words) { return MacBrowserConnection::standard().command(words); }};
}

MessagePackValue::Map MacPeerExecutor::cancelled() {
    return {
        {QStringLiteral("ok"), MessagePackValue::fromBool(false)},
        {QStringLiteral("error"), str(QStringLiteral("cancelled: Peer disconnected or permission revoked"))},
        {QStringLiteral("data"),
         MessagePackValue::fromMap({{QStringLiteral("status"), str(QStringLiteral("cancelled"))}})}};
}

std::optional<QStringList> MacPeerExecutor::bridgeWords(const MessagePackValue::Map& args) {
    if (args.value(QStringLiteral("shell")) == MessagePackValue::fromBool(true)) {
        return std::nullopt;
    }
    const MessagePackValue argv = args.value(QStringLiteral("argv"));
    if (!argv.asArray()) {
        return std::nullopt;
    }
    QStringList words;
    for (const MessagePackValue& word : *argv.asArray()) {
        if (!word.asString()) {
            return std::nullopt;
        }
        words.append(*word.asString());
    }
    if (words.size() < 3 || words[0] != QLatin1String("vl") || words[1] != QLatin1String("browser")) {
        return std::nullopt;
    }
    if ((words[2] == QLatin1String("status") && words.size() == 3) ||
        (words[2] == QLatin1String("call") && (words.size() == 4 || words.size() == 5))) {
        return words.mid(2);
    }
    return std::nullopt;
}

MessagePackValue::Map MacPeerExecutor::execute(const QString& op, const MessagePackValue::Map& args,
                                               const MacPeerPermission& permission,
                                               MacPeerCancellation& cancellation, const Services& services) {
    static const QStringList known = {QStringLiteral("info"),     QStringLiteral("fs.read"),
                                      QStringLiteral("fs.write"), QStringLiteral("fs.ls"),
                                      QStringLiteral("fs.stat"),  QStringLiteral("exec")};
    if (!known.contains(op)) {
        return failed(QStringLiteral("unsupported operation: ") + op.left(128));
    }
    if (op == QLatin1String("info")) {
        const bool on = permission.enabled;
        MessagePackValue::Array roots;
        if (on) {
            for (const QString& root : permission.roots) {
                roots.append(str(root));
            }
        }
        return succeeded(MessagePackValue::fromMap({
            {QStringLiteral("platform"), str(QStringLiteral("darwin"))},
            {QStringLiteral("hostname"), str(QSysInfo::machineHostName())},
            {QStringLiteral("exposed"), MessagePackValue::fromBool(on)},
            {QStringLiteral("root"), str(on ? permission.roots.value(0) : QString())},
            {QStringLiteral("roots"), MessagePackValue::fromArray(roots)},
            {QStringLiteral("fs"),
             str(MacPeerPermission::rawValue(on ? permission.files : MacPeerPermission::FileAccess::off))},
            {QStringLiteral("exec"), MessagePackValue::fromBool(on && permission.execute)},
        }));
    }
    if (!permission.enabled) {
        return failed(QStringLiteral("Peer 未授权，请在这台电脑的设置 → Peer 中开启。"));
    }
    if (cancellation.isStopped()) {
        return cancelled();
    }
    try {
        if (op.startsWith(QLatin1String("fs."))) {
            MessagePackValue result = MacPeerFiles::execute(op, args, permission);
            if (op != QLatin1String("fs.write") && cancellation.isStopped()) {
                return cancelled();
            }
            return succeeded(std::move(result));
        }
        if (const std::optional<QStringList> words = bridgeWords(args)) {
            MessagePackValue::Map bridged = args;
            MessagePackValue::Array argv;
            for (const QString& word : services.bridgeCommand(*words)) {
                argv.append(str(word));
            }
            bridged.insert(QStringLiteral("argv"), MessagePackValue::fromArray(argv));
            return runCommand(bridged, permission, cancellation, services.environment);
        }
        if (!permission.execute) {
            return failed(QStringLiteral("命令执行未授权，请在电脑设置 → Peer 中单独开启。"));
        }
        return runCommand(args, permission, cancellation, services.environment);
    } catch (const MacPeerFailure& failure) {
        if (failure.errorDescription()) {
            return failed(*failure.errorDescription());
        }
    } catch (...) {
    }
    return failed(QStringLiteral("Peer 操作失败：文件不存在、无权访问或系统拒绝。"));
}

} // namespace vl
