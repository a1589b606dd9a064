#include "peer/MacPeerFiles.h"

#include "peer/MacPeerFailure.h"
#include "peer/MacPeerPath.h"
#include "platform/FileDescriptor.h"
#include "platform/FileManager.h"
#include "platform/Paths.h"
#include "platform/PlatformFailure.h"
#include "platform/UUIDText.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl {

namespace {

std::function<void()>& afterResolveHook() {
    static std::function<void()> hook;
    return hook;
}

MacPeerFailure failure(const char* text) {
    return MacPeerFailure(QString::fromUtf8(text));
}

QStringList components(const QString& path) {
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// Walks `names` down from `start` (owned) without following a link anywhere.
FileDescriptor directory(const QStringList& names, FileDescriptor start, bool create) {
    if (start.get() < 0) {
        throw failure("无法访问目录。");
    }
    FileDescriptor current = std::move(start);
    for (const QString& name : names) {
        if (name == QLatin1String(".") || name == QLatin1String("..")) {
            throw failure("无效目录。");
        }
        const QByteArray encoded = QFile::encodeName(name);
        if (create && ::mkdirat(current.get(), encoded.constData(), 0700) != 0 && errno != EEXIST) {
            throw failure("无法创建子目录。");
        }
        FileDescriptor next(
            ::openat(current.get(), encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            throw failure("目录不存在、含符号链接或无权访问。");
        }
        current = std::move(next);
    }
    return current;
}

QString kind(const struct stat& status) {
    if (S_ISREG(status.st_mode)) {
        return QStringLiteral("file");
    }
    if (S_ISDIR(status.st_mode)) {
        return QStringLiteral("dir");
    }
    if (S_ISLNK(status.st_mode)) {
        return QStringLiteral("symlink");
    }
    return QStringLiteral("other");
}

double milliseconds(const struct timespec& time) {
    return static_cast<double>(time.tv_sec) * 1000.0 + static_cast<double>(time.tv_nsec) / 1000000.0;
}

MessagePackValue string(const QString& text) {
    return MessagePackValue::fromString(text);
}

QString stringArgument(const MessagePackValue::Map& args, const char* key) {
    const MessagePackValue value = args.value(QLatin1String(key));
    return value.asString() ? *value.asString() : QString();
}

bool isString(const MessagePackValue::Map& args, const char* key) {
    return args.value(QLatin1String(key)).asString() != nullptr;
}

MessagePackValue list(const FileDescriptor& folder) {
    FileDescriptor stream = folder.duplicate();
    DIR* dir = stream.get() < 0 ? nullptr : ::fdopendir(stream.get());
    if (!dir) {
        throw failure("无法列出目录。");
    }
    stream.release(); // the stream owns it now
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};
    MessagePackValue::Array entries;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        if (entries.size() >= MacPeerFiles::maximumEntries) {
            throw failure("目录超过 1000 项，请选择子目录。");
        }
        struct stat status {};
        if (::fstatat(folder.get(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        entries.append(MessagePackValue::fromMap({
            {QStringLiteral("name"), string(QFile::decodeName(name))},
            {QStringLiteral("type"), string(kind(status))},
            {QStringLiteral("size"), MessagePackValue::fromDouble(static_cast<double>(status.st_size))},
            {QStringLiteral("mtime"), MessagePackValue::fromDouble(milliseconds(status.st_mtim))},
        }));
    }
    return MessagePackValue::fromArray(entries);
}

MessagePackValue read(const FileDescriptor& parent, const QByteArray& name,
                      const MessagePackValue::Map& args) {
    // Look before opening: a link is refused like a missing file, and a FIFO or device is never opened.
    struct stat before {};
    if (::fstatat(parent.get(), name.constData(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISLNK(before.st_mode)) {
        throw failure("文件不存在或无权访问。");
    }
    if (!S_ISREG(before.st_mode) || before.st_nlink != 1) {
        throw failure("只能读取普通文件，不支持硬链接。");
    }
    const FileDescriptor file(
        ::openat(parent.get(), name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
        throw failure("文件不存在或无权访问。");
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
        throw failure("只能读取普通文件，不支持硬链接。");
    }
    const qint64 limit = std::clamp<qint64>(
        args.value(QStringLiteral("maxBytes")).intValue().value_or(MacPeerFiles::maximumBytes), 1,
        MacPeerFiles::maximumBytes);
    const QByteArray bytes = FileManager::readAt(file.get(), 0, limit);
    const bool text = QByteArrayView(bytes).isValidUtf8() && !bytes.contains('\0');
    return MessagePackValue::fromMap({
        {QStringLiteral("content"),
         string(text ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes.toBase64()))},
        {QStringLiteral("encoding"), string(text ? QStringLiteral("utf8") : QStringLiteral("base64"))},
        {QStringLiteral("bytes"), MessagePackValue::fromDouble(static_cast<double>(status.st_size))},
        {QStringLiteral("truncated"), MessagePackValue::fromBool(bytes.size() < status.st_size)},
    });
}

QByteArray writeContent(const MessagePackValue::Map& args) {
    const QString content = isString(args, "content") ? stringArgument(args, "content")
                            : isString(args, "data")  ? stringArgument(args, "data")
                                                      : throw failure("缺少文件内容。");
    QByteArray bytes;
    if (stringArgument(args, "encoding") == QLatin1String("base64")) {
        static const QRegularExpression strict(
            QStringLiteral("\\A(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?\\z"));
        const auto decoded =
            QByteArray::fromBase64Encoding(content.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!strict.match(content).hasMatch() || !decoded) {
            throw failure("无效 base64 内容。");
        }
        bytes = *decoded;
    } else {
        bytes = content.toUtf8();
    }
    if (bytes.size() > MacPeerFiles::maximumBytes) {
        throw failure("单次写入限制为 1 MiB。");
    }
    return bytes;
}

// Writes a temporary file beside the name and renames it over the name, so a failed or concurrent
// write never leaves half a file.
void write(const FileDescriptor& parent, const QByteArray& name, const QByteArray& bytes) {
    mode_t mode = 0600;
    struct stat existing {};
    if (::fstatat(parent.get(), name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(existing.st_mode) || S_ISDIR(existing.st_mode)) {
            throw failure("无法写入文件。");
        }
        if (!S_ISREG(existing.st_mode) || existing.st_nlink != 1) {
            throw failure("只能写入普通文件，不支持设备或硬链接。");
        }
        mode = existing.st_mode & 0777;
    } else if (errno != ENOENT) {
        throw failure("无法写入文件。");
    }
    const QByteArray temporary = ".vl-write-" + UUIDText::string(QUuid::createUuid()).toLatin1();
    const FileDescriptor file(::openat(parent.get(), temporary.constData(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        throw failure("无法写入文件。");
    }
    const auto discard = [&](const char* text) {
        ::unlinkat(parent.get(), temporary.constData(), 0);
        throw failure(text);
    };
    if (::fchmod(file.get(), mode) != 0) {
        discard("无法更新文件。");
    }
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n =
            ::pwrite(file.get(), bytes.constData() + done, static_cast<size_t>(bytes.size() - done), done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            discard("文件写入未完成。");
        }
        done += n;
    }
    if (::fsync(file.get()) != 0) {
        discard("文件写入未完成。");
    }
    if (::renameat(parent.get(), temporary.constData(), parent.get(), name.constData()) != 0) {
        discard("无法更新文件。");
    }
}

// The application's own state and settings: the peer grants (whose "execute" right a write could
// give to its own peer), the settings file, data and logs. Peers never write there, whatever
// folder they were given. Each folder is taken by its real path, so neither a link to it nor it
// being a link itself lets a write around the check.
bool insideApplicationFolders(const QString& resolved) {
    QString stateBase = Paths::logsDirectory();
    stateBase.chop(QStringLiteral("/logs").size());
    const QStringList folders = {Paths::vantraloomDirectory(),
                                 Paths::configDirectory() + QStringLiteral("/VantraLoom"),
                                 Paths::applicationSupportDirectory(), stateBase};
    for (const QString& folder : folders) {
        QStringList forms = {QDir::cleanPath(folder)};
        try {
            forms.append(MacPeerPath::resolve(folder, false));
        } catch (const MacPeerFailure&) {
        }
        for (const QString& form : forms) {
            if (resolved == form || resolved.startsWith(form + QLatin1Char('/'))) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

void MacPeerFiles::setAfterResolveForTesting(std::function<void()> hook) {
    afterResolveHook() = std::move(hook);
}

MessagePackValue MacPeerFiles::execute(const QString& op, const MessagePackValue::Map& args,
                                       const MacPeerPermission& permission) {
    if (permission.files == MacPeerPermission::FileAccess::off) {
        throw failure("文件访问未授权，请在电脑设置 → Peer 中开启。");
    }
    if (op == QLatin1String("fs.write") && permission.files != MacPeerPermission::FileAccess::rw) {
        throw failure("仅允许读取，文件写入未授权。");
    }
    const QString base = permission.roots.value(0);
    if (!base.startsWith(QLatin1Char('/')) || base == QLatin1String("/")) {
        throw failure("尚未选择开放目录。");
    }

    QString path = isString(args, "path") ? stringArgument(args, "path") : QStringLiteral(".");
    if (path.contains(QChar(u'\0'))) {
        throw failure("无效文件路径。");
    }
    if (!path.startsWith(QLatin1Char('/'))) {
        path = base + QLatin1Char('/') + path;
    }
    const QString resolved = MacPeerPath::resolve(path, false);
    if (op == QLatin1String("fs.write") && insideApplicationFolders(resolved)) {
        throw failure("仅允许读取，文件写入未授权。");
    }

    QString root;
    for (const QString& candidate : permission.roots) {
        if (!candidate.startsWith(QLatin1Char('/')) || candidate == QLatin1String("/")) {
            continue;
        }
        const bool inside = resolved == candidate || resolved.startsWith(candidate + QLatin1Char('/'));
        if (inside && candidate.size() > root.size()) {
            root = candidate;
        }
    }
    if (root.isEmpty()) {
        throw failure("路径超出已授权目录。");
    }
    const QStringList target = resolved == root ? QStringList() : components(resolved.mid(root.size() + 1));
    if (const auto& hook = afterResolveHook()) {
        hook();
    }

    const FileDescriptor rootFolder =
        directory(components(root), FileDescriptor(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), false);
    if (op == QLatin1String("fs.ls")) {
        return list(directory(target, rootFolder.duplicate(), false));
    }
    const bool create = op == QLatin1String("fs.write") &&
                        args.value(QStringLiteral("mkdirp")) == MessagePackValue::fromBool(true);
    const FileDescriptor parent =
        directory(target.mid(0, std::max<qsizetype>(target.size() - 1, 0)), rootFolder.duplicate(), create);
    const QByteArray name = QFile::encodeName(target.isEmpty() ? QStringLiteral(".") : target.last());

    if (op == QLatin1String("fs.stat")) {
        struct stat status {};
        if (::fstatat(parent.get(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            throw failure("文件不存在或无权访问。");
        }
        return MessagePackValue::fromMap({
            {QStringLiteral("path"), string(resolved)},
            {QStringLiteral("type"), string(kind(status))},
            {QStringLiteral("size"), MessagePackValue::fromDouble(static_cast<double>(status.st_size))},
            {QStringLiteral("mtime"), MessagePackValue::fromDouble(milliseconds(status.st_mtim))},
            {QStringLiteral("mode"), MessagePackValue::fromInt(status.st_mode)},
        });
    }
    if (op == QLatin1String("fs.read")) {
        return read(parent, name, args);
    }
    if (op == QLatin1String("fs.write")) {
        const QByteArray bytes = writeContent(args);
        write(parent, name, bytes);
        return MessagePackValue::fromMap({
            {QStringLiteral("path"), string(resolved)},
            {QStringLiteral("bytes"), MessagePackValue::fromInt(bytes.size())},
        });
    }
    throw failure("不支持的文件操作。");
}

} // namespace vl
