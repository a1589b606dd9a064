#include "cli/CLIInstallation.h"

#include "cli/CLICommand.h"
#include "cli/CLIInstallationError.h"
#include "platform/FileManager.h"
#include "platform/Paths.h"
#include "platform/PlatformFailure.h"
#include "platform/UUIDText.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace vl {

namespace {

// LANG for children: the English UTF-8 locale when this system has it, else the one every glibc
// system carries.
QString childLanguage() {
    if (locale_t probe = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr))) {
        ::freelocale(probe);
        return QStringLiteral("en_US.UTF-8");
    }
    return QStringLiteral("C.UTF-8");
}

QMap<QString, QString> processEnvironment() {
    QMap<QString, QString> map;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString& key : system.keys()) {
        map.insert(key, system.value(key));
    }
    return map;
}

QString machineArchitecture() {
    utsname name{};
    if (::uname(&name) == 0 && QByteArray(name.machine) == "aarch64") {
        return QStringLiteral("arm64");
    }
    return QStringLiteral("x64");
}

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

bool exists(const QString& path) {
    struct stat st {};
    return ::stat(encoded(path).constData(), &st) == 0;
}

void makeFolder(const QString& path, mode_t mode) {
    FileManager::createDirectory(path, mode);
    if (mode != 0777 && ::chmod(encoded(path).constData(), mode) != 0) {
        throw PlatformFailure::fromErrno();
    }
}

// Writes all of `bytes` to `fd`; on failure closes `fd` and throws.
void writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            throw PlatformFailure(PlatformError::posix(error));
        }
        done += n;
    }
}

void writeFile(const QString& path, const QByteArray& bytes) {
    const int fd = ::open(encoded(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw PlatformFailure::fromErrno();
    }
    writeAll(fd, bytes);
    if (::close(fd) != 0) {
        throw PlatformFailure::fromErrno();
    }
}

void setMode(const QString& path, mode_t mode) {
    if (::chmod(encoded(path).constData(), mode) != 0) {
        throw PlatformFailure::fromErrno();
    }
}

// Deletes a release folder that never became current, unless it was committed.
class ReleaseGuard {
public:
    explicit ReleaseGuard(QString folder) : m_folder(std::move(folder)) {}
    ~ReleaseGuard() {
        if (!m_committed) {
            QDir(m_folder).removeRecursively();
        }
    }
    void commit() { m_committed = true; }

private:
    QString m_folder;
    bool m_committed = false;
};

} // namespace

CLIInstallation::CLIInstallation(QString home, std::optional<QMap<QString, QString>> sourceEnvironment)
    : home(std::move(home)), sourceEnvironment(std::move(sourceEnvironment)),
      root(Paths::applicationSupportDirectory() + QStringLiteral("/CLI")),
      architecture(machineArchitecture()) {}

const QStringList& CLIInstallation::allowedVariables() {
    // systemctl --user (the Host agent's state) needs the last two to find the user's manager.
    static const QStringList names = {
        QStringLiteral("USER"),
        QStringLiteral("LOGNAME"),
        QStringLiteral("TMPDIR"),
        QStringLiteral("SHELL"),
        QStringLiteral("ZDOTDIR"),
        QStringLiteral("HTTP_PROXY"),
        QStringLiteral("HTTPS_PROXY"),
        QStringLiteral("ALL_PROXY"),
        QStringLiteral("NO_PROXY"),
        QStringLiteral("http_proxy"),
        QStringLiteral("https_proxy"),
        QStringLiteral("all_proxy"),
        QStringLiteral("no_proxy"),
        QStringLiteral("VL_SETTINGS"),
        QStringLiteral("XDG_RUNTIME_DIR"),
        QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
    };
    return names;
}

QMap<QString, QString> CLIInstallation::environment() const {
    const QMap<QString, QString> source = sourceEnvironment ? *sourceEnvironment : processEnvironment();
    QMap<QString, QString> result;
    for (const QString& name : allowedVariables()) {
        if (auto it = source.constFind(name); it != source.constEnd()) {
            result.insert(name, *it);
        }
    }
    result.insert(QStringLiteral("HOME"), home);
    QString path = home + QStringLiteral("/.local/bin:") + source.value(QStringLiteral("PATH"), fallbackPath);
    if (!sourceEnvironment) {
        path += QLatin1Char(':') + fallbackPath;
    }
    result.insert(QStringLiteral("PATH"), path);
    result.insert(QStringLiteral("LANG"), childLanguage());
    return result;
}

QMap<QString, QString> CLIInstallation::environment(const CLIDiscovery::Program& program) const {
    QMap<QString, QString> result = environment();
    if (!program.searchPath.isEmpty()) {
        result.insert(QStringLiteral("PATH"), program.searchPath);
    }
    return result;
}

std::optional<QString> CLIInstallation::validVersion(const QString& output) {
    // ASCII classes and whole-text anchors: a line with a trailing carriage return never matches.
    static const QRegularExpression pattern(
        QStringLiteral("\\A[0-9]+\\.[0-9]+\\.[0-9]+(?:[-+][a-zA-Z0-9.-]+)?\\z"));
    for (const QString& line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (pattern.match(line).hasMatch()) {
            return line;
        }
    }
    return std::nullopt;
}

QString CLIInstallation::shellQuoted(const QString& value) {
    QString quoted = value;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

std::optional<QString> CLIInstallation::linkDestination(const QString& path) {
    QByteArray buffer(4096, Qt::Uninitialized);
    const ssize_t n =
        ::readlink(encoded(path).constData(), buffer.data(), static_cast<size_t>(buffer.size()));
    if (n < 0 || n >= buffer.size()) {
        return std::nullopt;
    }
    return QFile::decodeName(buffer.left(n));
}

bool CLIInstallation::isFree(const QString& path) {
    struct stat st {};
    return ::lstat(encoded(path).constData(), &st) != 0 && errno == ENOENT;
}

std::pair<QString, QString> CLIInstallation::archive(const QString& checksums, const QString& architecture) {
    static const QRegularExpression hashPattern(QStringLiteral("\\A[a-f0-9]{64}\\z"));
    static const QRegularExpression space(QStringLiteral("\\s+"));
    const QRegularExpression namePattern(QStringLiteral("\\Anode-v24\\.[0-9]+\\.[0-9]+-linux-") +
                                         QRegularExpression::escape(architecture) +
                                         QStringLiteral("\\.tar\\.gz\\z"));
    for (const QString& line : checksums.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList pieces = line.split(space, Qt::SkipEmptyParts);
        if (pieces.size() == 2 && hashPattern.match(pieces[0]).hasMatch() &&
            namePattern.match(pieces[1]).hasMatch()) {
            return {pieces[1], pieces[0]};
        }
    }
    throw CLIInstallationError(QStringLiteral("未找到适合这台电脑的 Node.js 安装包。"));
}

void CLIInstallation::configureShellPath() const {
    const QMap<QString, QString> environment = this->environment();
    const QString zdotdir = environment.value(QStringLiteral("ZDOTDIR"));
    const QString zsh = zdotdir.startsWith(QLatin1Char('/')) ? zdotdir : home;
    FileManager::createDirectory(zsh, 0777);

    QString bashLogin = home + QStringLiteral("/.bash_profile");
    for (const char* name : {"/.bash_profile", "/.bash_login", "/.profile"}) {
        const QString candidate = home + QLatin1String(name);
        if (!isFree(candidate)) {
            bashLogin = candidate;
            break;
        }
    }

    const QByteArray block =
        "\n" + pathMarker.toUtf8() +
        "\ncase \"$PATH\" in \"$HOME/.local/bin\":*) ;; *) export PATH=\"$HOME/.local/bin:$PATH\" ;; esac\n";
    for (const QString& target : {zsh + QStringLiteral("/.zprofile"), zsh + QStringLiteral("/.zshrc"),
                                  bashLogin, home + QStringLiteral("/.bashrc")}) {
        if (exists(target)) {
            const QByteArray content = FileManager::readFile(target);
            if (!QByteArrayView(content).isValidUtf8()) {
                throw PlatformFailure(PlatformError::posix(EILSEQ));
            }
            if (QString::fromUtf8(content).contains(pathMarker)) {
                continue;
            }
        }
        // A missing target that is a dangling link is created where the link points: the user's
        // link stays as it is.
        const int fd = ::open(encoded(target).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            throw PlatformFailure::fromErrno();
        }
        writeAll(fd, block);
        ::close(fd);
    }
}

CLIDiscovery::Program CLIInstallation::install(bool force,
                                               const std::function<void(const QString&)>& progress) const {
    progress(QStringLiteral("正在检查已有 CLI 和 Node…"));
    CLIDiscovery discovery(environment());
    discovery.shells = discoveryShells;
    const CLIDiscovery::Result found = discovery.inspect();
    if (!force) {
        if (found.cli) {
            progress(QStringLiteral("使用已有 CLI：") + found.cli->path);
            return *found.cli;
        }
        if (!found.mayBootstrap()) {
            throw CLIInstallationError(found.summary());
        }
    }

    const QString link = commandLinkPath();
    if (!isFree(link) && linkDestination(link) != managedLauncherPath()) {
        throw CLIInstallationError(
            QStringLiteral("~/.local/bin/vl 已有其他安装，请保留或移动该文件后重试。"));
    }

    makeFolder(root, 0700);
    const QString release = root + QStringLiteral("/releases/") + UUIDText::string(QUuid::createUuid());
    makeFolder(root + QStringLiteral("/releases"), 0700);
    makeFolder(release, 0700);
    ReleaseGuard guard(release);

    CLIDiscovery::Runtime runtime;
    if (found.runtime && found.runtime->npm) {
        runtime = *found.runtime;
        progress(QStringLiteral("复用本机 Node ") + runtime.node.version + QStringLiteral("：") +
                 runtime.node.path);
    } else if (found.runtime) {
        throw CLIInstallationError(QStringLiteral("已找到 Node ") + found.runtime->node.version +
                                   QStringLiteral("，但缺少可用 npm。请补齐 npm；不会重复下载 Node。"));
    } else {
        progress(found.outdatedNodes.isEmpty()
                     ? QStringLiteral("未找到可用 Node，正在下载 Node.js 24…")
                     : QStringLiteral("现有 Node 版本不兼容，正在下载 Node.js 24…"));
        runtime = downloadRuntime(release);
    }

    QMap<QString, QString> installEnvironment = environment();
    installEnvironment.insert(QStringLiteral("PATH"), QFileInfo(runtime.node.path).path() + QLatin1Char(':') +
                                                          runtime.node.searchPath);
    const QString node = runtime.node.path;

    progress(QStringLiteral("正在安装 VL CLI 和终端组件…"));
    CLICommand::run(node,
                    {*runtime.npm, QStringLiteral("install"), QStringLiteral("--global"),
                     QStringLiteral("--prefix"), release, QStringLiteral("agent-vantraloom@latest"),
                     QStringLiteral("--registry=") + npmRegistry, QStringLiteral("--userconfig=/dev/null"),
                     QStringLiteral("--globalconfig"), release + QStringLiteral("/empty-global.npmrc"),
                     QStringLiteral("--cache"), root + QStringLiteral("/cache"), QStringLiteral("--no-audit"),
                     QStringLiteral("--no-fund"), QStringLiteral("--fetch-timeout=120000"),
                     QStringLiteral("--fetch-retries=2")},
                    installEnvironment, 600);

    progress(QStringLiteral("正在验证 CLI 和本机终端组件…"));
    const QString cli = release + QStringLiteral("/lib/node_modules/agent-vantraloom/dist/cli.js");
    const std::optional<QString> version =
        validVersion(CLICommand::run(node, {cli, QStringLiteral("--version")}, installEnvironment, 30));
    if (!version) {
        throw CLIInstallationError(QStringLiteral("CLI 版本验证失败，原安装保持可用。"));
    }
    CLICommand::run(
        node,
        {QStringLiteral("-e"),
         QStringLiteral(
             "const {createRequire}=require('module'); const r=createRequire(process.argv[1]); "
             "const p=r('node-pty').spawn('/usr/bin/true',[],{env:{PATH:'/usr/bin:/bin'},cwd:'/tmp'}); "
             "p.onExit(e=>process.exit(e.exitCode)); setTimeout(()=>process.exit(2),5000).unref();"),
         cli},
        installEnvironment, 30);

    const QString launcher = release + QStringLiteral("/launcher");
    writeFile(launcher,
              (QStringLiteral("#!/bin/sh\n# VantraLoom managed CLI\nexport PATH=") +
               shellQuoted(installEnvironment.value(QStringLiteral("PATH"))) + QStringLiteral("\nexec ") +
               shellQuoted(node) + QLatin1Char(' ') + shellQuoted(cli) + QStringLiteral(" \"$@\"\n"))
                  .toUtf8());
    setMode(launcher, 0755);
    FileManager::createDirectory(home + QStringLiteral("/.local/bin"), 0777);

    const QString next = root + QStringLiteral("/next-") + UUIDText::string(QUuid::createUuid());
    if (::symlink(encoded(release).constData(), encoded(next).constData()) != 0) {
        throw PlatformFailure::fromErrno();
    }
    if (::rename(encoded(next).constData(), encoded(root + QStringLiteral("/current")).constData()) != 0) {
        ::unlink(encoded(next).constData());
        throw CLIInstallationError(QStringLiteral("无法启用 CLI，请检查安装目录权限。"));
    }
    guard.commit();

    if (!linkDestination(link)) {
        if (::symlink(encoded(managedLauncherPath()).constData(), encoded(link).constData()) != 0) {
            throw PlatformFailure::fromErrno();
        }
    }
    progress(QStringLiteral("正在设置终端命令路径…"));
    configureShellPath();

    const std::optional<QString> linked =
        validVersion(CLICommand::run(link, {QStringLiteral("--version")}, installEnvironment, 30));
    if (linked != version) {
        throw CLIInstallationError(QStringLiteral("安装完成，但命令入口未通过验证，请点击修复。"));
    }
    return CLIDiscovery::Program{link, *version, installEnvironment.value(QStringLiteral("PATH"))};
}

void CLIInstallation::download(const QString& url, const QString& destination, qint64 maxBytes) const {
    // https only, also after redirects.
    CLICommand::run(curlPath,
                    {QStringLiteral("--fail"), QStringLiteral("--silent"), QStringLiteral("--show-error"),
                     QStringLiteral("--location"), QStringLiteral("--proto"), QStringLiteral("=https"),
                     QStringLiteral("--proto-redir"), QStringLiteral("=https"),
                     QStringLiteral("--connect-timeout"), QStringLiteral("20"), QStringLiteral("--max-time"),
                     QStringLiteral("240"), QStringLiteral("--retry"), QStringLiteral("2"),
                     QStringLiteral("--max-filesize"), QString::number(maxBytes), QStringLiteral("--output"),
                     destination, url},
                    environment(), 750);
}

CLIDiscovery::Runtime CLIInstallation::downloadRuntime(const QString& folder) const {
    const QString list = folder + QStringLiteral("/SHASUMS256.txt");
    download(nodeDistributionServer + QStringLiteral("/dist/latest-v24.x/SHASUMS256.txt"), list, 100000);
    const QByteArray listBytes = FileManager::readFile(list);
    if (!QByteArrayView(listBytes).isValidUtf8()) {
        throw PlatformFailure(PlatformError::posix(EILSEQ));
    }
    const auto [name, hash] = archive(QString::fromUtf8(listBytes), architecture);
    const QString versionFolder = name.split(QLatin1Char('-')).value(1);
    const QString archivePath = folder + QLatin1Char('/') + name;
    download(nodeDistributionServer + QStringLiteral("/dist/") + versionFolder + QLatin1Char('/') + name,
             archivePath, 100000000);
    // The archive is checked before anything in it is unpacked or run.
    const QByteArray digest =
        QCryptographicHash::hash(FileManager::readFile(archivePath), QCryptographicHash::Sha256).toHex();
    if (QString::fromLatin1(digest) != hash) {
        throw CLIInstallationError(QStringLiteral("Node.js 下载校验失败，请重新安装。"));
    }
    const QString runtime = folder + QStringLiteral("/runtime");
    FileManager::createDirectory(runtime, 0777);
    CLICommand::run(tarPath,
                    {QStringLiteral("-xzf"), archivePath, QStringLiteral("--strip-components=1"),
                     QStringLiteral("-C"), runtime},
                    environment(), 60);
    FileManager::removeItem(archivePath);
    FileManager::removeItem(list);
    return CLIDiscovery::Runtime{CLIDiscovery::Program{runtime + QStringLiteral("/bin/node"),
                                                       versionFolder.mid(1),
                                                       runtime + QStringLiteral("/bin:") +
                                                           environment().value(QStringLiteral("PATH"))},
                                 runtime + QStringLiteral("/lib/node_modules/npm/bin/npm-cli.js")};
}

} // namespace vl
