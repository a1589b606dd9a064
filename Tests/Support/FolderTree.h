#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

namespace vltest {

// Everything below `root`, one line per entry, sorted: its path relative to `root`, ": ", and
// "dir 0700", "file 0600 <content>", "link -> <target>" or "other" (sockets, pipes). Links are
// not followed.
inline QStringList folderTree(const QString& root) {
    QMap<QString, QString> tree;
    const QDir base(root);
    const auto visit = [&](const auto& self, const QString& folder) -> void {
        const QStringList names =
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            const QString path = folder + QLatin1Char('/') + name;
            const QByteArray encoded = QFile::encodeName(path);
            struct stat entry {};
            if (::lstat(encoded.constData(), &entry) != 0) {
                continue;
            }
            const QString mode = QStringLiteral("%1").arg(entry.st_mode & 07777, 4, 8, QLatin1Char('0'));
            const QString key = base.relativeFilePath(path);
            if (S_ISDIR(entry.st_mode)) {
                tree.insert(key, QStringLiteral("dir ") + mode);
                self(self, path);
            } else if (S_ISREG(entry.st_mode)) {
                QFile file(path);
                const QByteArray content =
                    file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
                // Long contents are shown by size and digest, so a failure stays readable.
                const QString shown =
                    content.size() <= 80
                        ? QString::fromUtf8(content)
                        : QStringLiteral("<%1 bytes, sha256 %2>")
                              .arg(content.size())
                              .arg(QString::fromLatin1(
                                  QCryptographicHash::hash(content, QCryptographicHash::Sha256)
                                      .toHex()
                                      .left(16)));
                tree.insert(key, QStringLiteral("file ") + mode + QLatin1Char(' ') + shown);
            } else if (S_ISLNK(entry.st_mode)) {
                char target[4096];
                const ssize_t n = ::readlink(encoded.constData(), target, sizeof target);
                tree.insert(key, QStringLiteral("link -> ") + QString::fromUtf8(target, n < 0 ? 0 : n));
            } else {
                tree.insert(key, QStringLiteral("other"));
            }
        }
    };
    visit(visit, root);
    QStringList lines;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        lines.append(it.key() + QStringLiteral(": ") + it.value());
    }
    return lines;
}

// Writes `content` to `path` (its folder must exist) and gives it exactly `mode`.
inline bool writeFileWithMode(const QString& path, const QByteArray& content, mode_t mode) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        return false;
    }
    file.close();
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Makes the folder `path` and everything above it, then gives the folder itself exactly `mode`.
inline bool makeFolderWithMode(const QString& path, mode_t mode) {
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

} // namespace vltest
