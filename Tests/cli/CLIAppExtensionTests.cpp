#include "cli/CLIAppExtension.h"
#include "cli/CLICommand.h"
#include "cli/CLIInstallationError.h"

#include "cli/FakeTools.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using vl::CLIAppExtension;
using vl::CLIInstallation;

namespace {

// A bundle whose path holds a single quote, with a shipped runtime whose tool prints its version,
// or the bundle it was told about.
class CLIAppExtensionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        QDir().mkpath(home());
        m_bundle = m_tmp.filePath("Vantra'Loom App/share");
        const QString runtime = m_bundle + "/Runtime";
        vltest::writeScript(runtime + "/node", "exec /bin/sh \"$@\"\n");
        vltest::writeScript(runtime + "/package/dist/cli.js",
                            "case \"$1\" in --version) cat \"$(dirname \"$0\")/../version\" ;; bundle) echo "
                            "\"$VL_APP_BUNDLE\" ;; esac\n");
        setVersions("1.4.0", "1.4.0\n");
    }

    void setVersions(const QString& manifest, const QByteArray& printed) {
        QFile json(m_bundle + "/Runtime/package/package.json");
        ASSERT_TRUE(json.open(QIODevice::WriteOnly | QIODevice::Truncate));
        json.write("{\"name\":\"agent-vantraloom\",\"version\":\"" + manifest.toUtf8() + "\"}");
        QFile version(m_bundle + "/Runtime/package/version");
        ASSERT_TRUE(version.open(QIODevice::WriteOnly | QIODevice::Truncate));
        version.write(printed);
    }

    QString home() const { return m_tmp.filePath("home"); }
    QString link() const { return home() + "/.local/bin/vl"; }
    CLIAppExtension extension() const {
        CLIInstallation installation(home(), QMap<QString, QString>{{"PATH", "/usr/bin:/bin"}});
        installation.root = home() + "/.local/share/VantraLoom/CLI";
        return CLIAppExtension(installation, m_bundle);
    }
    QString failure(const CLIAppExtension& extension) const {
        try {
            extension.exportCommand();
        } catch (const vl::Error& error) {
            return error.description();
        }
        return {};
    }

    QTemporaryDir m_tmp;
    QString m_bundle;
};

TEST_F(CLIAppExtensionTest, ExportWritesALauncherThatRunsTheShippedTool) {
    const CLIAppExtension app = extension();
    EXPECT_EQ(app.version(), QStringLiteral("1.4.0"));
    EXPECT_FALSE(app.isExported());
    const vl::CLIDiscovery::Program program = app.exportCommand();
    EXPECT_EQ(program, (vl::CLIDiscovery::Program{link(), "1.4.0", home() + "/.local/bin:/usr/bin:/bin"}));
    EXPECT_TRUE(app.isExported());
    EXPECT_EQ(CLIInstallation::linkDestination(link()), app.installation.appLauncherPath());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(app.installation.appLauncherPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(QDir(home() + "/.local/bin")
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{"vl"});
    EXPECT_TRUE(QFile::exists(home() + "/.bashrc"));

    // The quote in the bundle path survives the launcher's quoting.
    EXPECT_EQ(vl::CLICommand::run(link(), {"--version"}, {{"PATH", "/usr/bin:/bin"}}, 10), "1.4.0");
    EXPECT_EQ(vl::CLICommand::run(link(), {"bundle"}, {{"PATH", "/usr/bin:/bin"}}, 10), m_bundle);

    // Again: the same link, a rewritten launcher.
    app.exportCommand();
    EXPECT_TRUE(app.isExported());

    // The application moves away: a hint and status 127, and the link is still ours.
    ASSERT_TRUE(QDir().rename(m_tmp.filePath("Vantra'Loom App"), m_tmp.filePath("moved")));
    QProcess vl;
    vl.start(link(), {"--version"});
    ASSERT_TRUE(vl.waitForFinished());
    EXPECT_EQ(vl.exitCode(), 127);
    EXPECT_EQ(QString::fromUtf8(vl.readAllStandardError()),
              "VantraLoom App 已移动或移除，请在 App 设置中重新添加命令行入口。\n");
    EXPECT_TRUE(app.isExported());
    EXPECT_FALSE(app.version());
}

TEST_F(CLIAppExtensionTest, RefusalsLeaveTheCommandLinkAlone) {
    QDir().mkpath(home() + "/.local/bin");
    {
        QFile file(link());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("mine");
    }
    EXPECT_EQ(failure(extension()), "~/.local/bin/vl 已有其他命令，未覆盖。请先移走该入口再添加。");
    EXPECT_FALSE(QFileInfo::exists(extension().installation.appLauncherPath()));
    QFile::remove(link());
    ASSERT_TRUE(QFile::link(m_tmp.filePath("elsewhere"), link()));
    EXPECT_EQ(failure(extension()), "~/.local/bin/vl 已有其他命令，未覆盖。请先移走该入口再添加。");
    EXPECT_EQ(CLIInstallation::linkDestination(link()), m_tmp.filePath("elsewhere"));
    QFile::remove(link());

    setVersions("1.4.0", "banner\n1.5.0\n");
    EXPECT_EQ(failure(extension()), "内置命令验证失败，原命令入口未更改。");
    setVersions("1.4", "1.4\n");
    EXPECT_FALSE(extension().version());
    EXPECT_EQ(failure(extension()), "App 内置命令不完整，请重新安装正式 App。");
    EXPECT_TRUE(CLIInstallation::isFree(link()));
}

TEST_F(CLIAppExtensionTest, ExportTakesOverTheManagedLinkAndRemoveDeletesOnlyItsOwn) {
    const CLIAppExtension app = extension();
    QDir().mkpath(home() + "/.local/bin");
    ASSERT_TRUE(QFile::link(app.installation.managedLauncherPath(), link()));
    app.remove();
    EXPECT_EQ(CLIInstallation::linkDestination(link()), app.installation.managedLauncherPath());

    app.exportCommand();
    EXPECT_TRUE(app.isExported());
    app.remove();
    EXPECT_TRUE(CLIInstallation::isFree(link()));
    EXPECT_TRUE(QFile::exists(app.installation.appLauncherPath()));
    app.remove();
}

} // namespace
