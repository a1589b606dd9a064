#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

namespace vltest {

// Processes events until `done` holds (or 20 s pass): installs and discovery take their time.
template <typename F> bool waitFor(F done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

// Writes an executable shell script at `path` (folders created), the far end of a child the
// companion-tool code starts.
inline QString writeScript(const QString& path, const QString& body) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("#!/bin/sh\n" + body.toUtf8());
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

// Quotes a value for a generated test script.
inline QString shellQuoted(const QString& value) {
    QString quoted = value;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A fake Node.js: answers the discovery probe with `version` and its own path, the module check
// with `requireStatus`, and "<npm-cli.js> --version" with an npm version. Other calls run the
// optional `otherwise` shell text.
inline QString writeFakeNode(const QString& path, const QString& version, int requireStatus = 0,
                             const QString& otherwise = QStringLiteral("exit 3\n")) {
    return writeScript(
        path, QStringLiteral(
                  "PATH=/usr/bin:/bin\n"
                  "case \"$1\" in *.js) exec /bin/sh \"$@\" ;; esac\n"
                  "case \"$2\" in\n"
                  "  *VL_NODE_*)\n"
                  "    m=$(printf '%s' \"$2\" | sed -n \"s/^console.log('\\(VL_NODE_[^']*\\)'.*/\\1/p\")\n"
                  "    printf 'noise from node\\n%s{\"version\":\"%s\",\"path\":\"%s\"}\\n' \"$m\" '") +
                  version +
                  QStringLiteral("' \"$0\"\n    exit 0 ;;\n"
                                 "  *node:sqlite*) exit ") +
                  QString::number(requireStatus) +
                  QStringLiteral(" ;;\nesac\n"
                                 "") +
                  otherwise);
}

} // namespace vltest
