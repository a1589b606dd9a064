#pragma once

#include <QFile>
#include <QString>
#include <QThread>

namespace vltest {

// Waits up to two seconds for the process `pid` to be gone, or a zombie nobody has reaped yet:
// either way it runs no more.
inline bool processEnded(qint64 pid) {
    for (int i = 0; i < 200; ++i) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) {
            return true;
        }
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        if (close > 0 && line.mid(close + 2, 1) == "Z") {
            return true;
        }
        QThread::msleep(10);
    }
    return false;
}

} // namespace vltest
