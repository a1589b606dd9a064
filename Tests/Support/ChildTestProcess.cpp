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

} // namespace

bool ChildResult::passed() const {
    return finished && exitCode == 0 && output.contains(QLatin1String("[  PASSED  ] 1 test."));
}

ChildResult runChildTest(const QString& test, const QString& role, const QMap<QString, QString>& environment,
                         int timeoutMs) {
    QProcessEnvironment childEnvironment = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.begin(); it != environment.end(); ++it) {
        childEnvironment.insert(it.key(), it.value());
    }
    childEnvironment.insert(roleVariable, role);
    return run(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + test},
               childEnvironment, timeoutMs);
}

ChildResult runChildTestInOwnSession(const QString& test, const QString& role, int timeoutMs,
                                     const QStringList& unset) {
    QProcessEnvironment childEnvironment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : unset) {
        childEnvironment.remove(name);
    }
    childEnvironment.insert(roleVariable, role);
    return run(QStringLiteral(VL_SOURCE_DIR "/scripts/test-env.sh"),
               {QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_filter=") + test},
               childEnvironment, timeoutMs);
}

bool isChild(const QString& role) {
    return qEnvironmentVariable(roleVariable) == role;
}

} // namespace vltest
