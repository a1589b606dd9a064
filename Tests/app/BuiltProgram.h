#pragma once

#include "connections/MacConnectionStore.h"
#include "platform/Paths.h"
#include "platform/UUIDText.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QVariant>

#include <unistd.h>

namespace vltest {

// The environment the built program runs in on the session's own X display, to be looked at and
// driven. libxkbcommon reads past strings ASan's strict checks flag, and the web engine frees
// objects through a base of another size, so the program runs without those two checks (as the web
// engine's own tests do).
inline QProcessEnvironment displayedProgramEnvironment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:new_delete_type_mismatch=0");
    // As root (as in CI) the program must manage Chromium's sandbox by itself, as it does when a user
    // starts it so: without that, the first web view ended it.
    if (::geteuid() == 0) {
        environment.remove("QTWEBENGINE_CHROMIUM_FLAGS");
        environment.remove("QTWEBENGINE_DISABLE_SANDBOX");
    }
    return environment;
}

// Saves `profile` where the program finds it at start as its active connection, with agent
// notifications off and `settings` on top.
inline void saveActiveProfile(const vl::ConnectionSettings& profile,
                              const QMap<QString, QVariant>& settings = {}) {
    vl::MacConnectionStore(vl::MacConnectionStore::applicationService).save({profile});
    vl::UserDefaults defaults(vl::UserDefaults::defaultFilePath());
    defaults.setValue("activeMacConnection", vl::UUIDText::string(profile.profileID));
    defaults.setValue("agentNotificationsEnabled", false);
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        defaults.setValue(it.key(), it.value());
    }
}

// Starts the built program with this environment, its messages on the test's own error stream
// (or, with other `channels`, where they say).
inline bool startBuiltProgram(QProcess& program, const QProcessEnvironment& environment,
                              QProcess::ProcessChannelMode channels = QProcess::ForwardedErrorChannel) {
    program.setProcessEnvironment(environment);
    program.setProgram(QStringLiteral(VL_BINARY_DIR "/VantraLoomControlCenter"));
    program.setProcessChannelMode(channels);
    program.start();
    return program.waitForStarted(30000);
}

// Everything the program wrote to its diagnostic log, segments in name order.
inline QString programLog() {
    QString log;
    for (const QFileInfo& file : QDir(vl::Paths::logsDirectory()).entryInfoList(QDir::Files, QDir::Name)) {
        QFile segment(file.filePath());
        if (segment.open(QIODevice::ReadOnly)) {
            log += QString::fromUtf8(segment.readAll());
        }
    }
    return log;
}

} // namespace vltest
