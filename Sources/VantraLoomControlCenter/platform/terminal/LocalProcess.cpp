#include "platform/terminal/LocalProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace vl {

namespace {

// How long the output of an exited child may keep arriving when something else (a background
// job) still holds the terminal open; after that the exit is reported anyway.
constexpr int kDrainGraceMs = 250;
// How long a hung-up child may take before it is killed.
constexpr int kKillGraceMs = 3000;
// What the reader gathers before it hands a chunk over.
constexpr qsizetype kReadChunk = 64 * 1024;

struct ChildFailure {
    int stage; // 1: working folder, 2: exec
    int error;
};

QString findProgram(const QString& program, const QProcessEnvironment& environment) {
    if (program.contains(QLatin1Char('/'))) {
        return program;
    }
    const QStringList dirs =
        environment.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& dir : dirs) {
        const QFileInfo candidate(QDir(dir).filePath(program));
        if (candidate.isFile() && candidate.isExecutable()) {
            return candidate.filePath();
        }
    }
    return {};
}

void setCloseOnExec(int fd) {
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void signalEvent(int fd) {
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void clearEvent(int fd) {
    uint64_t value = 0;
    ssize_t n;
    do {
        n = ::read(fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
}

} // namespace

LocalProcess::LocalProcess(QObject* parent) : QObject(parent) {}

LocalProcess::~LocalProcess() {
    if (m_pid > 0 && !m_exited) {
        ::kill(-m_pid, SIGHUP);
        ::kill(m_pid, SIGHUP);
        closeMaster();
        for (int i = 0; i < 50 && !reap(false); ++i) {
            ::usleep(10 * 1000);
        }
        if (!m_exited) {
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
            reap(true);
        }
    }
    closeMaster();
    if (m_pidfd >= 0) {
        ::close(m_pidfd);
    }
    for (int fd : {m_readySignal, m_stopSignal}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool LocalProcess::start(const QString& program, const QStringList& arguments,
                         const QProcessEnvironment& environment, const QString& workingDirectory, int columns,
                         int rows) {
    if (m_pid > 0) {
        m_error = QStringLiteral("A process was already started.");
        return false;
    }
    const QString path = findProgram(program, environment);
    if (path.isEmpty()) {
        m_error = QStringLiteral("%1: command not found").arg(program);
        return false;
    }
    QProcessEnvironment childEnvironment = environment;
    if (!childEnvironment.contains(QStringLiteral("TERM"))) {
        childEnvironment.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    }

    // Everything the child needs is prepared before fork: between fork and exec only
    // async-signal-safe calls are made.
    const QByteArray pathBytes = QFile::encodeName(path);
    const QByteArray directoryBytes = QFile::encodeName(workingDirectory);
    std::vector<QByteArray> argumentBytes;
    argumentBytes.push_back(QFile::encodeName(program));
    for (const QString& argument : arguments) {
        argumentBytes.push_back(argument.toLocal8Bit());
    }
    std::vector<char*> argv;
    for (QByteArray& bytes : argumentBytes) {
        argv.push_back(bytes.data());
    }
    argv.push_back(nullptr);
    std::vector<QByteArray> environmentBytes;
    for (const QString& entry : childEnvironment.toStringList()) {
        environmentBytes.push_back(entry.toLocal8Bit());
    }
    std::vector<char*> envp;
    for (QByteArray& bytes : environmentBytes) {
        envp.push_back(bytes.data());
    }
    envp.push_back(nullptr);

    winsize size{};
    size.ws_col = static_cast<unsigned short>(qBound(1, columns, 0xffff));
    size.ws_row = static_cast<unsigned short>(qBound(1, rows, 0xffff));
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        m_error = QStringLiteral("openpty: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    termios modes{};
    if (::tcgetattr(slave, &modes) == 0) {
        modes.c_iflag |= IUTF8;
        ::tcsetattr(slave, TCSANOW, &modes);
    }
    setCloseOnExec(master);
    setCloseOnExec(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    int failurePipe[2];
    if (::pipe2(failurePipe, O_CLOEXEC) != 0) {
        m_error = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(master);
        ::close(slave);
        return false;
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        m_error = QStringLiteral("fork: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(master);
        ::close(slave);
        ::close(failurePipe[0]);
        ::close(failurePipe[1]);
        return false;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signal :
             {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU, SIGWINCH}) {
            ::signal(signal, SIG_DFL);
        }
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, STDIN_FILENO);
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(slave, STDERR_FILENO);
        // Nothing else of ours reaches the program.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < 4096; ++fd) {
                if (fd != failurePipe[1]) {
                    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
                }
            }
        }
        ChildFailure failure{0, 0};
        if (!directoryBytes.isEmpty() && ::chdir(directoryBytes.constData()) != 0) {
            failure = {1, errno};
        } else {
            ::execve(pathBytes.constData(), argv.data(), envp.data());
            failure = {2, errno};
        }
        [[maybe_unused]] ssize_t ignored = ::write(failurePipe[1], &failure, sizeof failure);
        ::_exit(127);
    }

    ::close(slave);
    ::close(failurePipe[1]);
    ChildFailure failure{0, 0};
    ssize_t got;
    do {
        got = ::read(failurePipe[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(failurePipe[0]);
    if (got == ssize_t(sizeof failure)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(master);
        const QString reason = QString::fromLocal8Bit(std::strerror(failure.error));
        m_error = failure.stage == 1 ? QStringLiteral("%1: %2").arg(workingDirectory, reason)
                                     : QStringLiteral("%1: %2").arg(program, reason);
        return false;
    }

    m_pid = pid;
    m_master = master;
    m_readySignal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_stopSignal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_readySignal < 0 || m_stopSignal < 0) {
        qFatal("LocalProcess: no event descriptor for the terminal's reader: %s", std::strerror(errno));
    }
    m_readNotifier = new QSocketNotifier(m_readySignal, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &LocalProcess::outputReady);
    m_reader = std::thread([this] { readLoop(); });
    m_writeNotifier = new QSocketNotifier(m_master, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &LocalProcess::writePending);

    // glibc 2.36 declares pidfd_open without C linkage for C++; the system call is the same.
    m_pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (m_pidfd >= 0) {
        m_exitNotifier = new QSocketNotifier(m_pidfd, QSocketNotifier::Read, this);
        connect(m_exitNotifier, &QSocketNotifier::activated, this, &LocalProcess::checkExit);
    } else {
        // Kernels without process descriptors: look now and then.
        m_exitPoll = new QTimer(this);
        m_exitPoll->setInterval(100);
        connect(m_exitPoll, &QTimer::timeout, this, &LocalProcess::checkExit);
        m_exitPoll->start();
    }
    return true;
}

// ---- reading, on the reader thread

void LocalProcess::readLoop() {
    pollfd fds[2] = {{m_master, POLLIN, 0}, {m_stopSignal, POLLIN, 0}};
    bool closed = false;
    bool stopping = false;
    while (!closed && !stopping) {
        {
            std::unique_lock lock(m_mutex);
            m_readerWaitingForSpace = m_queued >= queueLimit;
            m_spaceAvailable.wait(lock, [this] { return m_stopReader || m_queued < queueLimit; });
            m_readerWaitingForSpace = false;
            stopping = m_stopReader;
        }
        if (!stopping) {
            fds[0].revents = fds[1].revents = 0;
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                closed = true;
            }
            stopping = fds[1].revents != 0;
        }
        // Read what is there; when asked to stop, all of it (up to one more queue's worth, against a
        // child that never stops writing), whatever the queue holds, so that nothing already
        // written to the terminal is left behind.
        bool drained = false;
        qsizetype finalBytes = 0;
        while (!closed && !drained && finalBytes <= queueLimit) {
            QByteArray chunk(kReadChunk, Qt::Uninitialized);
            qsizetype filled = 0;
            while (filled < kReadChunk) {
                const ssize_t n = ::read(m_master, chunk.data() + filled, size_t(kReadChunk - filled));
                if (n > 0) {
                    filled += qsizetype(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    drained = true;
                    break;
                } else {
                    // EIO (or end of file): no one holds the terminal's other side any more.
                    closed = true;
                    break;
                }
            }
            chunk.truncate(filled);
            if (filled < kReadChunk / 2) {
                // The queue counts bytes, not allocations: a short read keeps no 64 KiB buffer.
                chunk.squeeze();
            }
            finalBytes += filled;
            bool wasEmpty = false;
            if (!chunk.isEmpty()) {
                std::lock_guard lock(m_mutex);
                wasEmpty = m_queued == 0;
                m_queued += chunk.size();
                m_queue.push_back(std::move(chunk));
            }
            if (wasEmpty) {
                signalEvent(m_readySignal);
            }
            if (!stopping) {
                break;
            }
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_readerEnded = true;
    }
    signalEvent(m_readySignal);
}

// ---- handing over, on the owner's thread

qsizetype LocalProcess::queuedBytes() const {
    std::lock_guard lock(m_mutex);
    return m_queued;
}

bool LocalProcess::isReadingPaused() const {
    std::lock_guard lock(m_mutex);
    return m_readerWaitingForSpace;
}

bool LocalProcess::deliver(qsizetype budget) {
    QPointer<LocalProcess> self(this);
    qsizetype delivered = 0;
    while (delivered < budget) {
        QByteArray chunk;
        {
            std::lock_guard lock(m_mutex);
            if (m_queue.empty()) {
                break;
            }
            chunk = std::move(m_queue.front());
            m_queue.pop_front();
            m_queued -= chunk.size();
        }
        m_spaceAvailable.notify_one();
        delivered += chunk.size();
        emit dataReceived(chunk);
        if (!self) {
            return false;
        }
    }
    return true;
}

void LocalProcess::outputReady() {
    if (m_readySignal < 0) {
        return;
    }
    clearEvent(m_readySignal);
    if (!deliver(deliveryBudget)) {
        return;
    }
    bool more = false;
    bool ended = false;
    {
        std::lock_guard lock(m_mutex);
        more = !m_queue.empty();
        ended = m_readerEnded;
    }
    if (more) {
        // The rest on the next turn, after whatever else is waiting (painting, keys).
        signalEvent(m_readySignal);
        return;
    }
    if (ended && !m_outputClosed) {
        m_outputClosed = true;
        if (m_readNotifier) {
            m_readNotifier->setEnabled(false);
        }
        if (!m_exited) {
            checkExit();
        } else {
            finish();
        }
    }
}

void LocalProcess::stopReader() {
    if (!m_reader.joinable()) {
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_stopReader = true;
    }
    m_spaceAvailable.notify_one();
    if (m_stopSignal >= 0) {
        signalEvent(m_stopSignal);
    }
    m_reader.join();
}

// The child has exited, but something (a background job) still holds the terminal open: what
// the terminal holds now is read, all that was read is handed over, then the exit is reported.
void LocalProcess::drainAfterExit() {
    stopReader();
    outputReady();
}

void LocalProcess::write(const QByteArray& bytes) {
    if (m_master < 0 || m_exited || bytes.isEmpty()) {
        return;
    }
    m_writeBuffer.append(bytes);
    writePending();
}

void LocalProcess::writePending() {
    while (!m_writeBuffer.isEmpty() && m_master >= 0) {
        const ssize_t n = ::write(m_master, m_writeBuffer.constData(), size_t(m_writeBuffer.size()));
        if (n > 0) {
            m_writeBuffer.remove(0, qsizetype(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (m_writeNotifier) {
                m_writeNotifier->setEnabled(true);
            }
            return;
        }
        m_writeBuffer.clear();
    }
    if (m_writeNotifier) {
        m_writeNotifier->setEnabled(false);
    }
}

void LocalProcess::setWindowSize(int columns, int rows) {
    if (m_master < 0) {
        return;
    }
    winsize size{};
    size.ws_col = static_cast<unsigned short>(qBound(1, columns, 0xffff));
    size.ws_row = static_cast<unsigned short>(qBound(1, rows, 0xffff));
    ::ioctl(m_master, TIOCSWINSZ, &size);
}

void LocalProcess::terminate() {
    if (!isRunning()) {
        return;
    }
    ::kill(-m_pid, SIGHUP);
    ::kill(m_pid, SIGHUP);
    ::kill(-m_pid, SIGCONT);
    if (!m_killTimer) {
        m_killTimer = new QTimer(this);
        m_killTimer->setSingleShot(true);
        connect(m_killTimer, &QTimer::timeout, this, [this] {
            if (isRunning()) {
                ::kill(-m_pid, SIGKILL);
                ::kill(m_pid, SIGKILL);
            }
        });
    }
    m_killTimer->start(kKillGraceMs);
}

bool LocalProcess::reap(bool block) {
    if (m_exited) {
        return true;
    }
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == m_pid) {
        if (WIFEXITED(status)) {
            m_exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            m_exitSignal = WTERMSIG(status);
        }
        m_exited = true;
    } else if (result < 0 && errno == ECHILD) {
        // Someone else reaped it; it is gone all the same.
        m_exited = true;
    }
    return m_exited;
}

void LocalProcess::checkExit() {
    if (m_exited || !reap(false)) {
        return;
    }
    if (m_exitNotifier) {
        m_exitNotifier->setEnabled(false);
    }
    if (m_exitPoll) {
        m_exitPoll->stop();
    }
    if (m_killTimer) {
        m_killTimer->stop();
    }
    // What the child wrote last may still be on its way through the terminal: the reader goes on
    // until the other side is closed, or for a short while when a background job keeps it open.
    if (m_finished || m_outputClosed) {
        finish();
        return;
    }
    if (!m_drainGrace) {
        m_drainGrace = new QTimer(this);
        m_drainGrace->setSingleShot(true);
        connect(m_drainGrace, &QTimer::timeout, this, &LocalProcess::drainAfterExit);
    }
    m_drainGrace->start(kDrainGraceMs);
}

void LocalProcess::finish() {
    if (m_finished) {
        return;
    }
    m_finished = true;
    if (m_drainGrace) {
        m_drainGrace->stop();
    }
    closeMaster();
    emit finished(m_exitCode);
}

void LocalProcess::closeMaster() {
    // The reader goes first: the descriptor it reads is closed below.
    stopReader();
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    delete m_exitNotifier;
    m_exitNotifier = nullptr;
    m_writeBuffer.clear();
    if (m_master >= 0) {
        ::close(m_master);
        m_master = -1;
    }
}

} // namespace vl
