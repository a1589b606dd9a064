#include "cli/CLICommand.h"

#include "cli/CLIInstallationError.h"
#include "platform/ChildSpawn.h"
#include "platform/FileManager.h"
#include "platform/PlatformFailure.h"
#include "platform/UUIDText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vl {

namespace {

// The output file: closed and deleted on every way out of run().
class OutputFile {
public:
    explicit OutputFile(QByteArray path) : m_path(std::move(path)) {
        // The temporary folder is shared: never follow or reuse a name someone else put there.
        m_fd = ::open(m_path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    ~OutputFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
            ::unlink(m_path.constData());
        }
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return m_fd; }

private:
    QByteArray m_path;
    int m_fd = -1;
};

QString tail(int fd) {
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) {
        throw PlatformFailure::fromErrno();
    }
    const off_t start = size > CLICommand::outputLimit ? size - CLICommand::outputLimit : 0;
    return QString::fromUtf8(FileManager::readAt(fd, start, size - start)).trimmed();
}

} // namespace

QString CLICommand::run(const QString& executable, const QStringList& arguments,
                        const QMap<QString, QString>& environment, double timeout) {
    const QString temporary = QDir::tempPath();
    OutputFile output(QFile::encodeName(temporary + QStringLiteral("/vl-command-") +
                                        UUIDText::string(QUuid::createUuid())));
    if (output.fd() < 0) {
        throw CLIInstallationError(QStringLiteral("无法创建安装临时文件，请检查磁盘空间。"));
    }

    // The child leads its own group from the start, so a time-out kills npm's and curl's descendants too.
    const pid_t pid =
        ChildSpawn::start(executable, arguments, environment, temporary, output.fd(), output.fd());

    using Clock = std::chrono::steady_clock;
    const auto limit = std::chrono::duration<double>(timeout > 0 ? timeout : 0);
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            throw PlatformFailure::fromErrno();
        }
        if (done == 0 && Clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            throw CLIInstallationError(QStringLiteral("操作超时，请检查网络后重试。"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }

    const int code = WIFEXITED(status)     ? WEXITSTATUS(status)
                     : WIFSIGNALED(status) ? WTERMSIG(status)
                                           : status;
    if (code != 0) {
        throw CLIInstallationError(QFileInfo(executable).fileName() + QStringLiteral(" 执行失败（") +
                                   QString::number(code) +
                                   QStringLiteral("）。请检查网络和磁盘空间后重试。"));
    }
    return tail(output.fd());
}

} // namespace vl
