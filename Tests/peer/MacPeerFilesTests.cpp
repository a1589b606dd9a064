#include "peer/MacPeerFailure.h"
#include "peer/MacPeerFiles.h"

#include "Support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using vl::MacPeerFiles;
using vl::MacPeerPermission;
using vl::MessagePackValue;
using Access = MacPeerPermission::FileAccess;

namespace {

MessagePackValue str(const QString& text) {
    return MessagePackValue::fromString(text);
}

// A granted folder "root" beside a folder "outside" that must never be reached, in a real
// temporary tree.
class MacPeerFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        m_base = QFileInfo(m_tmp.path()).canonicalFilePath();
        QDir().mkpath(path("root/sub"));
        QDir().mkpath(path("outside"));
        write("root/a.txt", "alpha");
        write("root/sub/b.txt", "beta");
        write("outside/secret.txt", "secret");
        QFile::link(path("outside/secret.txt"), path("root/link-out"));
        QFile::link(path("root/a.txt"), path("root/link-in"));
        m_grant = MacPeerPermission{true, {path("root")}, Access::rw, false};
    }
    void TearDown() override { MacPeerFiles::setAfterResolveForTesting({}); }

    QString path(const QString& relative) const { return m_base + "/" + relative; }
    void write(const QString& relative, const QByteArray& bytes) {
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    QByteArray read(const QString& relative) const {
        QFile file(path(relative));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    }
    MessagePackValue run(const QString& op, MessagePackValue::Map args) {
        return MacPeerFiles::execute(op, args, m_grant);
    }
    QString failure(const QString& op, MessagePackValue::Map args) {
        try {
            MacPeerFiles::execute(op, args, m_grant);
        } catch (const vl::Error& error) {
            return error.description();
        }
        return QStringLiteral("(no error)");
    }
    static QString field(const MessagePackValue& map, const char* key) {
        const MessagePackValue value = map.asMap()->value(key);
        return value.asString() ? *value.asString() : QString();
    }
    int openDescriptors() const {
        return QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System).size();
    }

    QTemporaryDir m_tmp;
    QString m_base;
    MacPeerPermission m_grant;
};

TEST_F(MacPeerFilesTest, HostileRequestsAreRefusedWithTheirTexts) {
    QFile::link(path("outside"), path("root/dir-out"));
    ASSERT_EQ(::link(QFile::encodeName(path("root/sub/b.txt")).constData(),
                     QFile::encodeName(path("root/hard")).constData()),
              0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("root/fifo")).constData(), 0600), 0);
    const bool device =
        ::mknod(QFile::encodeName(path("root/null")).constData(), S_IFCHR | 0600, makedev(1, 3)) == 0;

    const int descriptors = openDescriptors();
    const struct {
        const char* op;
        QString path;
        const char* error;
    } cases[] = {
        {"fs.read", "../outside/secret.txt", "路径超出已授权目录。"},
        {"fs.read", path("outside/secret.txt"), "路径超出已授权目录。"},
        {"fs.read", "link-out", "路径超出已授权目录。"},
        {"fs.write", "link-out", "路径超出已授权目录。"},
        {"fs.ls", "dir-out", "路径超出已授权目录。"},
        {"fs.read", "dir-out/secret.txt", "路径超出已授权目录。"},
        {"fs.read", QString("a.txt") + QChar(u'\0') + "x", "无效文件路径。"},
        {"fs.read", "hard", "只能读取普通文件，不支持硬链接。"},
        {"fs.read", "sub/b.txt", "只能读取普通文件，不支持硬链接。"},
        {"fs.write", "hard", "只能写入普通文件，不支持设备或硬链接。"},
        {"fs.read", "fifo", "只能读取普通文件，不支持硬链接。"},
        {"fs.write", "fifo", "只能写入普通文件，不支持设备或硬链接。"},
        {"fs.read", "sub", "只能读取普通文件，不支持硬链接。"},
        {"fs.write", "sub", "无法写入文件。"},
        {"fs.read", "missing.txt", "文件不存在或无权访问。"},
        {"fs.stat", "missing.txt", "文件不存在或无权访问。"},
        {"fs.write", "nowhere/x.txt", "目录不存在、含符号链接或无权访问。"},
        {"fs.ls", "a.txt", "目录不存在、含符号链接或无权访问。"},
        {"fs.chmod", "a.txt", "不支持的文件操作。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.op, {{"path", str(c.path)}, {"content", str("x")}}), QString::fromUtf8(c.error))
            << c.op << " " << c.path.toStdString();
    }
    if (device) {
        EXPECT_EQ(failure("fs.read", {{"path", str("null")}}), "只能读取普通文件，不支持硬链接。");
        EXPECT_EQ(failure("fs.write", {{"path", str("null")}, {"content", str("x")}}),
                  "只能写入普通文件，不支持设备或硬链接。");
    }
    EXPECT_EQ(read("outside/secret.txt"), "secret");
    EXPECT_EQ(read("root/sub/b.txt"), "beta");
    EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(MacPeerFilesTest, GrantsGateEveryOperation) {
    m_grant.files = Access::off;
    EXPECT_EQ(failure("fs.read", {{"path", str("a.txt")}}), "文件访问未授权，请在电脑设置 → Peer 中开启。");
    m_grant.files = Access::ro;
    EXPECT_EQ(failure("fs.write", {{"path", str("a.txt")}, {"content", str("x")}}),
              "仅允许读取，文件写入未授权。");
    EXPECT_EQ(field(run("fs.read", {{"path", str("a.txt")}}), "content"), "alpha");
    m_grant.roots = {};
    EXPECT_EQ(failure("fs.read", {{"path", str("a.txt")}}), "尚未选择开放目录。");
    m_grant.roots = {"/"};
    EXPECT_EQ(failure("fs.read", {{"path", str("/etc/hostname")}}), "尚未选择开放目录。");
}

TEST_F(MacPeerFilesTest, SwappingAFolderOrTheFileForALinkAfterTheCheckReachesNothingOutside) {
    // The folder on the way becomes a link to the outside between the check and the walk.
    MacPeerFiles::setAfterResolveForTesting([this] {
        QDir(path("root/sub")).removeRecursively();
        QFile::link(path("outside"), path("root/sub"));
    });
    EXPECT_EQ(failure("fs.read", {{"path", str("sub/secret.txt")}}), "目录不存在、含符号链接或无权访问。");

    // The final name becomes a link to the outside file.
    MacPeerFiles::setAfterResolveForTesting([this] {
        QFile::remove(path("root/a.txt"));
        QFile::link(path("outside/secret.txt"), path("root/a.txt"));
    });
    EXPECT_EQ(failure("fs.read", {{"path", str("a.txt")}}), "文件不存在或无权访问。");
    QFile::remove(path("root/a.txt"));
    write("root/a.txt", "alpha");
    EXPECT_EQ(failure("fs.write", {{"path", str("a.txt")}, {"content", str("pwned")}}), "无法写入文件。");
    EXPECT_EQ(read("outside/secret.txt"), "secret");

    // The root's own path gains a link.
    MacPeerFiles::setAfterResolveForTesting([this] {
        QDir().rename(path("root"), path("moved"));
        QFile::link(path("outside"), path("root"));
    });
    EXPECT_EQ(failure("fs.ls", {}), "目录不存在、含符号链接或无权访问。");
    EXPECT_EQ(read("outside/secret.txt"), "secret");
}

TEST_F(MacPeerFilesTest, ReadsListsAndStats) {
    const MessagePackValue text = run("fs.read", {{"path", str("link-in")}});
    EXPECT_EQ(field(text, "content"), "alpha");
    EXPECT_EQ(field(text, "encoding"), "utf8");
    EXPECT_EQ(*text.asMap()->value("bytes").asDouble(), 5.0);
    EXPECT_EQ(*text.asMap()->value("truncated").asBool(), false);

    write("root/zero.bin", QByteArray("a\0b", 3));
    const MessagePackValue binary = run("fs.read", {{"path", str("zero.bin")}});
    EXPECT_EQ(field(binary, "content"), "YQBi");
    EXPECT_EQ(field(binary, "encoding"), "base64");
    EXPECT_EQ(*binary.asMap()->value("truncated").asBool(), false);
    const MessagePackValue one =
        run("fs.read", {{"path", str("a.txt")}, {"maxBytes", MessagePackValue::fromInt(0)}});
    EXPECT_EQ(field(one, "content"), "a");
    EXPECT_EQ(*one.asMap()->value("truncated").asBool(), true);

    write("root/big.txt", QByteArray(MacPeerFiles::maximumBytes + 1, 'x'));
    const MessagePackValue big =
        run("fs.read", {{"path", str("big.txt")}, {"maxBytes", MessagePackValue::fromInt(1 << 30)}});
    EXPECT_EQ(field(big, "content").size(), MacPeerFiles::maximumBytes);
    EXPECT_EQ(*big.asMap()->value("bytes").asDouble(), double(MacPeerFiles::maximumBytes + 1));

    const MessagePackValue stat = run("fs.stat", {});
    EXPECT_EQ(field(stat, "path"), path("root"));
    EXPECT_EQ(field(stat, "type"), "dir");
    EXPECT_TRUE(S_ISDIR(*stat.asMap()->value("mode").asInt()));

    QMap<QString, QString> types;
    const MessagePackValue listing = run("fs.ls", {});
    for (const MessagePackValue& entry : *listing.asArray()) {
        types.insert(field(entry, "name"), field(entry, "type"));
    }
    EXPECT_EQ(types, (QMap<QString, QString>{{"a.txt", "file"},
                                             {"big.txt", "file"},
                                             {"link-in", "symlink"},
                                             {"link-out", "symlink"},
                                             {"sub", "dir"},
                                             {"zero.bin", "file"}}));
}

TEST_F(MacPeerFilesTest, ListingsStopAtAThousandEntries) {
    QDir().mkpath(path("root/many"));
    for (int i = 0; i < 1000; ++i) {
        QFile(path("root/many/f%1").arg(i)).open(QIODevice::WriteOnly);
    }
    EXPECT_EQ(run("fs.ls", {{"path", str("many")}}).asArray()->size(), 1000);
    QFile(path("root/many/one-more")).open(QIODevice::WriteOnly);
    EXPECT_EQ(failure("fs.ls", {{"path", str("many")}}), "目录超过 1000 项，请选择子目录。");
}

TEST_F(MacPeerFilesTest, TheLongestRootWinsAndRelativePathsStartAtTheFirst) {
    m_grant.roots = {path("root/sub"), path("root")};
    EXPECT_EQ(field(run("fs.read", {{"path", str("b.txt")}}), "content"), "beta");
    EXPECT_EQ(field(run("fs.read", {{"path", str("../a.txt")}}), "content"), "alpha");
    EXPECT_EQ(failure("fs.read", {{"path", str("../../outside/secret.txt")}}), "路径超出已授权目录。");
    m_grant.roots = {path("root"), path("root/sub")};
    EXPECT_EQ(field(run("fs.stat", {{"path", str(path("root/sub/b.txt"))}}), "path"), path("root/sub/b.txt"));
}

TEST_F(MacPeerFilesTest, WritesReplaceTheFileWhole) {
    const MessagePackValue created = run("fs.write", {{"path", str("new.txt")}, {"content", str("héllo")}});
    EXPECT_EQ(field(created, "path"), path("root/new.txt"));
    EXPECT_EQ(*created.asMap()->value("bytes").asInt(), 6);
    struct stat st {};
    ::stat(QFile::encodeName(path("root/new.txt")).constData(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ::chmod(QFile::encodeName(path("root/a.txt")).constData(), 0644);
    run("fs.write", {{"path", str("link-in")}, {"data", str("AAEC")}, {"encoding", str("base64")}});
    EXPECT_EQ(read("root/a.txt"), QByteArray("\0\1\2", 3));
    EXPECT_TRUE(QFileInfo(path("root/link-in")).isSymLink());
    ::stat(QFile::encodeName(path("root/a.txt")).constData(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    run("fs.write", {{"path", str("a.txt")}, {"content", str("x")}, {"encoding", str("utf8")}});
    EXPECT_EQ(read("root/a.txt"), "x");

    EXPECT_EQ(
        failure("fs.write", {{"path", str("a.txt")}, {"content", str("AA EC")}, {"encoding", str("base64")}}),
        "无效 base64 内容。");
    EXPECT_EQ(
        failure("fs.write", {{"path", str("a.txt")}, {"content", str("AA-_")}, {"encoding", str("base64")}}),
        "无效 base64 内容。");
    EXPECT_EQ(failure("fs.write", {{"path", str("a.txt")}, {"content", MessagePackValue::fromInt(1)}}),
              "缺少文件内容。");
    EXPECT_EQ(failure("fs.write", {{"path", str("a.txt")},
                                   {"content", str(QString(MacPeerFiles::maximumBytes + 1, 'y'))}}),
              "单次写入限制为 1 MiB。");
    run("fs.write", {{"path", str("a.txt")}, {"content", str(QString(MacPeerFiles::maximumBytes, 'y'))}});
    EXPECT_EQ(read("root/a.txt").size(), MacPeerFiles::maximumBytes);

    EXPECT_EQ(failure("fs.write", {{"path", str("deep/er/x.txt")}, {"content", str("x")}}),
              "目录不存在、含符号链接或无权访问。");
    run("fs.write", {{"path", str("deep/er/x.txt")},
                     {"content", str("x")},
                     {"mkdirp", MessagePackValue::fromBool(true)}});
    EXPECT_EQ(read("root/deep/er/x.txt"), "x");
    ::stat(QFile::encodeName(path("root/deep")).constData(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(QDir(path("root")).entryList({".vl-write-*"}, QDir::Hidden | QDir::Files).isEmpty());
}

TEST_F(MacPeerFilesTest, AWriteThatFailsMidwayKeepsTheOldContent) {
    write("root/kept.txt", "old content");
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const QString text =
        failure("fs.write", {{"path", str("kept.txt")}, {"content", str(QString(100000, 'z'))}});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(text, "文件写入未完成。");
    EXPECT_EQ(read("root/kept.txt"), "old content");
    EXPECT_TRUE(QDir(path("root")).entryList({".vl-write-*"}, QDir::Hidden | QDir::Files).isEmpty());
}

} // namespace

namespace {

// Sets environment variables for one test and puts the old values back (an empty value unsets).
class EnvironmentChange {
public:
    explicit EnvironmentChange(const QMap<QByteArray, QString>& changes) {
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            m_old.insert(it.key(), qEnvironmentVariableIsSet(it.key()) ? std::optional(qgetenv(it.key()))
                                                                       : std::nullopt);
            if (it.value().isEmpty()) {
                qunsetenv(it.key());
            } else {
                qputenv(it.key(), QFile::encodeName(it.value()));
            }
        }
    }
    ~EnvironmentChange() {
        for (auto it = m_old.begin(); it != m_old.end(); ++it) {
            if (it.value()) {
                qputenv(it.key(), *it.value());
            } else {
                qunsetenv(it.key());
            }
        }
    }

private:
    QMap<QByteArray, std::optional<QByteArray>> m_old;
};

} // namespace

// With write access to the home folder a peer could rewrite its own grant (and the application's
// settings): the application's own folders are never written, however the path reaches them.
TEST_F(MacPeerFilesTest, TheApplicationsOwnFoldersAreNeverWritten) {
    const EnvironmentChange environment({{"HOME", path("root")},
                                         {"XDG_CONFIG_HOME", ""},
                                         {"XDG_STATE_HOME", ""},
                                         {"XDG_DATA_HOME", path("root/data-elsewhere")}});
    QDir().mkpath(path("root/.vantraloom"));
    write("root/.vantraloom/mac-peer.json", "{}");
    QFile::link(path("root/.vantraloom"), path("root/state-link"));
    const MessagePackValue mkdirp = MessagePackValue::fromBool(true);
    for (const QString& target :
         {QString(".vantraloom/mac-peer.json"), QString(".vantraloom/new/deeper.json"),
          QString(".vantraloom"), QString("state-link/mac-peer.json"),
          path("root/sub/../.vantraloom/mac-peer.json"), QString(".config/VantraLoom/VantraLoom.ini"),
          QString(".local/state/VantraLoom/logs/x.log"), QString("data-elsewhere/VantraLoom/x")}) {
        EXPECT_EQ(
            failure("fs.write",
                    {{"path", str(target)}, {"content", str("{\"execute\":true}")}, {"mkdirp", mkdirp}}),
            "仅允许读取，文件写入未授权。")
            << target.toStdString();
    }
    EXPECT_EQ(read("root/.vantraloom/mac-peer.json"), "{}");
    EXPECT_FALSE(QFileInfo::exists(path("root/.vantraloom/new")));
    EXPECT_FALSE(QFileInfo::exists(path("root/.config")));
    // Reading stays allowed, and so do the neighbours.
    EXPECT_EQ(field(run("fs.read", {{"path", str(".vantraloom/mac-peer.json")}}), "content"), "{}");
    run("fs.write", {{"path", str(".vantraloom-notes/x")}, {"content", str("x")}, {"mkdirp", mkdirp}});
    run("fs.write", {{"path", str(".config/other/app.ini")}, {"content", str("x")}, {"mkdirp", mkdirp}});
    EXPECT_EQ(read("root/.config/other/app.ini"), "x");

    // The state folder being a link itself: its real folder is refused too.
    QDir(path("root/.vantraloom")).removeRecursively();
    QFile::remove(path("root/state-link"));
    QDir().mkpath(path("root/real-state"));
    QFile::link(path("root/real-state"), path("root/.vantraloom"));
    EXPECT_EQ(failure("fs.write", {{"path", str("real-state/mac-peer.json")}, {"content", str("{}")}}),
              "仅允许读取，文件写入未授权。");
    EXPECT_FALSE(QFileInfo::exists(path("root/real-state/mac-peer.json")));
}
