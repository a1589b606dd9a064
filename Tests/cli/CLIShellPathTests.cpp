#include "cli/CLIInstallation.h"
#include "platform/PlatformFailure.h"

#include "cli/FakeTools.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using vl::CLIInstallation;

namespace {

const QByteArray block = "\n# VantraLoom CLI PATH\ncase \"$PATH\" in \"$HOME/.local/bin\":*) ;; *) export "
                         "PATH=\"$HOME/.local/bin:$PATH\" ;; esac\n";

class CLIShellPathTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_home.isValid()); }

    QString path(const QString& name) const { return m_home.filePath(name); }
    QByteArray read(const QString& name) const {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    }
    void write(const QString& name, const QByteArray& content) {
        QDir().mkpath(QFileInfo(path(name)).path());
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    int mode(const QString& name) const {
        struct stat st {};
        return ::stat(QFile::encodeName(path(name)).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    }
    CLIInstallation installation(QMap<QString, QString> environment = {}) const {
        return CLIInstallation(m_home.path(), environment);
    }

    QTemporaryDir m_home;
};

TEST_F(CLIShellPathTest, AppendsOneBlockToEachStartUpFileOnce) {
    write(".zshrc", "alias ll='ls -l'");
    installation().configureShellPath();
    installation().configureShellPath();
    EXPECT_EQ(read(".zshrc"), "alias ll='ls -l'" + block);
    for (const char* name : {".zprofile", ".bash_profile", ".bashrc"}) {
        EXPECT_EQ(read(name), block) << name;
        EXPECT_EQ(mode(name), 0600) << name;
    }
    EXPECT_FALSE(QFile::exists(path(".profile")));
}

TEST_F(CLIShellPathTest, TheMarkerAnywhereCountsAsConfigured) {
    write(".zshrc", "# old: # VantraLoom CLI PATH was here\n");
    installation().configureShellPath();
    EXPECT_EQ(read(".zshrc"), "# old: # VantraLoom CLI PATH was here\n");
}

TEST_F(CLIShellPathTest, ZshFilesFollowAnAbsoluteZdotdirOnly) {
    installation({{"ZDOTDIR", "relative/zsh"}}).configureShellPath();
    EXPECT_EQ(read(".zshrc"), block);
    EXPECT_FALSE(QFileInfo::exists(path("relative")));

    const QString zdotdir = path("config/zsh");
    installation({{"ZDOTDIR", zdotdir}}).configureShellPath();
    EXPECT_EQ(read("config/zsh/.zprofile"), block);
    EXPECT_EQ(read("config/zsh/.zshrc"), block);
    EXPECT_EQ(mode("config/zsh/.zshrc"), 0600);
}

TEST_F(CLIShellPathTest, TheBashLoginFileIsTheFirstThatExists) {
    write(".profile", "P=1\n");
    installation().configureShellPath();
    EXPECT_EQ(read(".profile"), "P=1\n" + block);
    EXPECT_FALSE(QFile::exists(path(".bash_profile")));

    QTemporaryDir other;
    CLIInstallation second(other.path(), QMap<QString, QString>{});
    QFile(other.filePath(".profile")).open(QIODevice::WriteOnly);
    QFile(other.filePath(".bash_login")).open(QIODevice::WriteOnly);
    second.configureShellPath();
    QFile login(other.filePath(".bash_login"));
    ASSERT_TRUE(login.open(QIODevice::ReadOnly));
    EXPECT_EQ(login.readAll(), block);
    QFile profile(other.filePath(".profile"));
    ASSERT_TRUE(profile.open(QIODevice::ReadOnly));
    EXPECT_EQ(profile.readAll(), QByteArray());
}

TEST_F(CLIShellPathTest, ADanglingLinkGetsItsTargetCreatedAndStaysALink) {
    QDir().mkpath(path("dotfiles"));
    ASSERT_TRUE(QFile::link(path("dotfiles/bashrc"), path(".bashrc")));
    installation().configureShellPath();
    EXPECT_TRUE(QFileInfo(path(".bashrc")).isSymLink());
    EXPECT_EQ(read("dotfiles/bashrc"), block);
    EXPECT_EQ(mode("dotfiles/bashrc"), 0600);
}

TEST_F(CLIShellPathTest, AFileThatIsNotUtf8StopsBeforeLaterTargets) {
    write(".bash_profile", "# caf\xe9\n");
    EXPECT_THROW(installation().configureShellPath(), vl::PlatformFailure);
    EXPECT_EQ(read(".zprofile"), block);
    EXPECT_EQ(read(".zshrc"), block);
    EXPECT_EQ(read(".bash_profile"), "# caf\xe9\n");
    EXPECT_FALSE(QFile::exists(path(".bashrc")));
}

} // namespace
