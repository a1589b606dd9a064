#include "peer/MacPeerPermission.h"

#include "peer/MacPeerFailure.h"
#include "peer/MacPeerPath.h"

#include <QFile>
#include <QJsonArray>

#include <sys/stat.h>

namespace vl {

MacPeerPermission MacPeerPermission::validated() const {
    if (roots.size() > maximumRoots) {
        throw MacPeerFailure(QStringLiteral("最多可开放 32 个目录。"));
    }
    QStringList resolved;
    for (const QString& root : roots) {
        const QString expanded = MacPeerPath::expandTilde(root);
        if (!expanded.startsWith(QLatin1Char('/')) || expanded.contains(QChar(u'\0'))) {
            throw MacPeerFailure(QStringLiteral("请输入绝对目录路径，或使用 ~/ 开头。"));
        }
        const QString real = MacPeerPath::resolve(expanded, true);
        if (real == QLatin1String("/")) {
            throw MacPeerFailure(QStringLiteral("不能开放整个文件系统，请选择具体目录。"));
        }
        struct stat st {};
        if (::stat(QFile::encodeName(real).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            throw MacPeerFailure(QStringLiteral("开放路径必须是已有目录。"));
        }
        if (!resolved.contains(real)) {
            resolved.append(real);
        }
    }
    if (enabled && (files != FileAccess::off || execute) && resolved.isEmpty()) {
        throw MacPeerFailure(
            QStringLiteral("请先选择开放目录；命令执行以该目录为工作目录，但不受目录沙箱限制。"));
    }
    return MacPeerPermission{enabled, resolved, files, execute};
}

QString MacPeerPermission::rawValue(FileAccess access) {
    switch (access) {
    case FileAccess::ro:
        return QStringLiteral("ro");
    case FileAccess::rw:
        return QStringLiteral("rw");
    case FileAccess::off:
        break;
    }
    return QStringLiteral("off");
}

std::optional<MacPeerPermission::FileAccess> MacPeerPermission::fileAccess(const QString& raw) {
    for (FileAccess access : {FileAccess::off, FileAccess::ro, FileAccess::rw}) {
        if (rawValue(access) == raw) {
            return access;
        }
    }
    return std::nullopt;
}

QJsonObject MacPeerPermission::toJson() const {
    return QJsonObject{{QStringLiteral("enabled"), enabled},
                       {QStringLiteral("files"), rawValue(files)},
                       {QStringLiteral("execute"), execute},
                       {QStringLiteral("root"), roots.value(0)},
                       {QStringLiteral("roots"), QJsonArray::fromStringList(roots)}};
}

MacPeerPermission MacPeerPermission::fromJson(const QJsonObject& object) {
    const auto unreadable = [] {
        return MacPeerFailure(QStringLiteral("Peer 配置无法识别，已停止开放；不会自动重置身份或授权。"));
    };
    const QJsonValue enabled = object.value(QStringLiteral("enabled"));
    const QJsonValue execute = object.value(QStringLiteral("execute"));
    const std::optional<FileAccess> files = fileAccess(object.value(QStringLiteral("files")).toString());
    if (!enabled.isBool() || !execute.isBool() || !object.value(QStringLiteral("files")).isString() ||
        !files) {
        throw unreadable();
    }
    MacPeerPermission permission{enabled.toBool(), {}, *files, execute.toBool()};
    if (object.contains(QStringLiteral("roots"))) {
        const QJsonValue roots = object.value(QStringLiteral("roots"));
        if (!roots.isArray()) {
            throw unreadable();
        }
        for (const QJsonValue& root : roots.toArray()) {
            if (!root.isString()) {
                throw unreadable();
            }
            permission.roots.append(root.toString());
        }
    } else if (const QJsonValue root = object.value(QStringLiteral("root"));
               root.isString() && !root.toString().isEmpty()) {
        permission.roots.append(root.toString());
    } else if (!root.isUndefined() && !root.isString()) {
        throw unreadable();
    }
    return permission;
}

} // namespace vl
