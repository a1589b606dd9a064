#include "Support/ChildTestProcess.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

namespace vltest {

namespace {

const char* const roleVariable = "VL_TEST_CHILD";

ChildResult run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                int timeoutMs) {
    ChildResult result;
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(program, arguments);
    result.finished = child.waitForFinished(timeoutMs);
    if (!result.finished) {
        // Terminate first so a sealed environment can stop its display and bus.
        child.terminate();
        if (!child.waitForFinished(10000)) {
            child.kill();
            child.waitForFinished(10000);
        }
    }
    result.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    result.output = QString::fromUtf8(child.readAll());
    return result;
}

// This process's environment less the `unset` variables, with `environment` applied on top and the
// child's role set.
QProcessEnvironment childEnvironment(const QString& role, const QMap<QString, QString>& environment,
                                     const QStringList& unset = {}) {
    QProcessEnvironment result = QProcessEnvironment::systemEnvironment();
    for (const QString& name : unset) {
        result.remove(name);
    }
    for (auto it = environment.begin(); it != environment.end(); ++it) {
        result.insert(it.key(), it.value());
    }
    result.insert(roleVariable, role);
    return result;
}

ChildResult inOwnSession(const QString& test, const QString& role, const QMap<QString, QString>& environment,
                         int timeoutMs, const QStringList& unset = {}) {
    return run(QStringLiteral(VL_SOURCE_DIR "/scripts/test-env.sh"),
               {QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_filter=") + test},
               childEnvironment(role, environment, unset), timeoutMs);
}

} // namespace

bool ChildResult::passed() const {
    return finished && exitCode == 0 && output.contains(QLatin1String("[  PASSED  ] 1 test."));
}

ChildResult runChildTest(const QString& test, const QString& role, const QMap<QString, QString>& environment,
                         int timeoutMs) {
    return run(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + test},
               childEnvironment(role, environment), timeoutMs);
}

ChildResult runChildTestInOwnSession(const QString& test, const QString& role, int timeoutMs,
                                     const QStringList& unset) {
    return inOwnSession(test, role, {}, timeoutMs, unset);
}

ChildResult runChildTestOnOwnDisplay(const QString& test, const QString& role, int timeoutMs) {
    // libxkbcommon, which the xcb platform reads the keyboard with, reads past strings that ASan's
    // strict string checks flag.
    const QString sanitizer = qEnvironmentVariable("ASAN_OPTIONS");
    return inOwnSession(test, role,
                        {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")},
                         {QStringLiteral("ASAN_OPTIONS"), sanitizer + (sanitizer.isEmpty() ? "" : ":") +
                                                              QStringLiteral("strict_string_checks=0")}},
                        timeoutMs);
}

bool isChild(const QString& role) {
    return qEnvironmentVariable(roleVariable) == role;
}

} // namespace vltest
