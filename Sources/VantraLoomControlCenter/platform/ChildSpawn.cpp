#include "platform/ChildSpawn.h"

#include "platform/PlatformFailure.h"

#include <QFile>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <vector>

namespace vl {

namespace {

// Strings kept alive for posix_spawn.
class CStrings {
public:
    void add(QByteArray text) { m_texts.push_back(std::move(text)); }
    char** pointers() {
        m_pointers.clear();
        for (QByteArray& text : m_texts) {
            m_pointers.push_back(text.data());
        }
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }

private:
    std::vector<QByteArray> m_texts;
    std::vector<char*> m_pointers;
};

} // namespace

pid_t ChildSpawn::start(const QString& executable, const QStringList& arguments,
                        const QMap<QString, QString>& environment, const QString& workingDirectory,
                        int standardOutput, int standardError) {
    const QByteArray program = QFile::encodeName(executable);
    CStrings argv;
    argv.add(program);
    for (const QString& argument : arguments) {
        argv.add(argument.toUtf8());
    }
    CStrings envp;
    for (auto it = environment.constBegin(); it != environment.constEnd(); ++it) {
        envp.add(it.key().toUtf8() + '=' + it.value().toUtf8());
    }
    const QByteArray folder = QFile::encodeName(workingDirectory);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, standardOutput, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, standardError, STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    ::posix_spawn_file_actions_addchdir_np(&actions, folder.constData());
    // Group 0: the child's own pid. Regrouping after the launch would race its exec and first forks.
    ::posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes,
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, program.constData(), &actions, &attributes, argv.pointers(), envp.pointers());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        throw PlatformFailure(PlatformError::posix(error));
    }
    return pid;
}

} // namespace vl
