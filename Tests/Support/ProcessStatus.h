#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <optional>

namespace vltest {

// The value of one field of the process `pid`'s status (`SigCgt`, `VmRSS`: what follows the colon,
// trimmed); none where the process or the field is not there.
inline std::optional<QByteArray> processStatus(qint64 pid, const QByteArray& field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray prefix = field + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix)) {
            return line.mid(prefix.size()).trimmed();
        }
    }
    return std::nullopt;
}

} // namespace vltest
