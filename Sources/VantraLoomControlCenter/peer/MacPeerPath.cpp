#include "peer/MacPeerPath.h"

#include "peer/MacPeerFailure.h"
#include "platform/Paths.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace vl {

namespace {

MacPeerFailure unreachable() {
    return MacPeerFailure(QStringLiteral("路径不存在或无权访问。"));
}

QString standardized(const QString& path) {
    QStringList parts;
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".")) {
            continue;
        }
        if (part == QLatin1String("..")) {
            if (!parts.isEmpty()) {
                parts.removeLast();
            }
            continue;
        }
        parts.append(part);
    }
    return QLatin1Char('/') + parts.join(QLatin1Char('/'));
}

} // namespace

QString MacPeerPath::expandTilde(const QString& path) {
    if (!path.startsWith(QLatin1Char('~'))) {
        return path;
    }
    const qsizetype slash = path.indexOf(QLatin1Char('/'));
    const QString user = path.mid(1, slash < 0 ? -1 : slash - 1);
    const QString rest = slash < 0 ? QString() : path.mid(slash);
    if (user.isEmpty()) {
        return Paths::homeDirectory() + rest;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    QByteArray buffer(size > 0 ? static_cast<qsizetype>(size) : 16384, Qt::Uninitialized);
    passwd entry{};
    passwd* found = nullptr;
    const QByteArray name = user.toUtf8();
    if (::getpwnam_r(name.constData(), &entry, buffer.data(), static_cast<size_t>(buffer.size()), &found) !=
            0 ||
        !found || !found->pw_dir) {
        return path;
    }
    return QFile::decodeName(found->pw_dir) + rest;
}

QString MacPeerPath::resolve(const QString& path, bool mustExist) {
    if (path.contains(QChar(u'\0'))) {
        throw unreachable();
    }
    QString current = standardized(path);
    QStringList missing;
    for (;;) {
        char real[PATH_MAX];
        if (::realpath(QFile::encodeName(current).constData(), real)) {
            QString result = QFile::decodeName(real);
            for (auto it = missing.crbegin(); it != missing.crend(); ++it) {
                result += (result.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + *it;
            }
            return result;
        }
        if (mustExist || errno != ENOENT || current == QLatin1String("/")) {
            throw unreachable();
        }
        const qsizetype slash = current.lastIndexOf(QLatin1Char('/'));
        missing.append(current.mid(slash + 1));
        current = slash == 0 ? QStringLiteral("/") : current.left(slash);
    }
}

} // namespace vl
