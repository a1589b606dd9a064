#include "peer/MacPeerConfiguration.h"
#include "peer/MacPeerFailure.h"
#include "peer/MacPeerPath.h"
#include "platform/Paths.h"

#include "Support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using vl::ConnectionSettings;
using vl::MacPeerConfiguration;
using vl::MacPeerPermission;

namespace {

QString failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const vl::Error& error) {
        return error.description();
    }
    return {};
}

ConnectionSettings profile(QString url, QString host, QString pin, QString secret, QString name = "Mac") {
    return ConnectionSettings(QUuid::createUuid(), url, host, secret, pin, name, std::nullopt);
}

TEST(MacPeerScope, KeysFollowTheExactIdentity) {
    const ConnectionSettings base = profile("wss://relay.example/r/1", "h1", "AB:cd", "s3cret");
    const QString key = MacPeerConfiguration::scope(base);
    EXPECT_TRUE(QRegularExpression("\\A[0-9a-f]{64}\\z").match(key).hasMatch());
    EXPECT_EQ(
        MacPeerConfiguration::scope(profile("wss://relay.example/r/1", "h1", "abcd", "s3cret", "Other")),
        key);
    for (const ConnectionSettings& other : {profile("wss://relay.example/r/1", "h1", "AB:cd", "s3cret "),
                                            profile("wss://relay.example/r/1", "h2", "AB:cd", "s3cret"),
                                            profile("wss://Relay.example/r/1", "h1", "AB:cd", "s3cret"),
                                            profile("wss://relay.example/r/1 ", "h1", "AB:cd", "s3cret"),
                                            profile("wss://relay.example/r/1", "h1", "ab:ce", "s3cret")}) {
        EXPECT_NE(MacPeerConfiguration::scope(other), key) << other.relayURL.toStdString();
    }
}

TEST(MacPeerRegistration, NamesThisComputerAsAManagerPeer) {
    const MacPeerConfiguration configuration = MacPeerConfiguration::fresh();
    EXPECT_TRUE(QRegularExpression("\\Amac-app-[0-9a-f-]{36}\\z").match(configuration.deviceID).hasMatch());
    const auto message = configuration.registration();
    EXPECT_EQ(message.keys(), (QList<QString>{"capabilities", "deviceId", "name", "platform", "role", "t"}));
    EXPECT_EQ(*message.value("t").asString(), "peer_register");
    EXPECT_EQ(*message.value("deviceId").asString(), configuration.deviceID);
    EXPECT_EQ(*message.value("platform").asString(), "darwin");
    EXPECT_EQ(*message.value("role").asString(), "manager");
    EXPECT_TRUE(message.value("name").asString()->endsWith(" · Mac App"));
    QStringList capabilities;
    const vl::MessagePackValue list = message.value("capabilities");
    for (const auto& value : *list.asArray()) {
        capabilities.append(*value.asString());
    }
    EXPECT_EQ(capabilities, (QStringList{"peer.desktop", "peer.fs", "peer.exec", "vantraloom.lan"}));
}

class MacPeerGrantTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        m_real = QFileInfo(m_tmp.path()).canonicalFilePath();
        QDir().mkpath(m_real + "/work/sub");
    }
    QString path(const QString& relative) const { return m_real + "/" + relative; }
    void write(const QString& file, const QByteArray& bytes) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    QByteArray read(const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }

    QTemporaryDir m_tmp;
    QString m_real;
};

TEST_F(MacPeerGrantTest, ValidationResolvesAndChecksRoots) {
    const QString home = vl::Paths::homeDirectory();
    const QString homeReal = QFileInfo(home).canonicalFilePath();
    MacPeerPermission both{true, {"~", home + "/"}, MacPeerPermission::FileAccess::ro, false};
    EXPECT_EQ(both.validated().roots, QStringList{homeReal});

    ASSERT_TRUE(QFile::link(path("work"), path("link")));
    EXPECT_EQ(
        (MacPeerPermission{true, {path("link")}, MacPeerPermission::FileAccess::rw, true}).validated().roots,
        QStringList{path("work")});

    write(path("work/file"), "x");
    const struct {
        QStringList roots;
        bool execute;
        const char* error;
    } cases[] = {
        {QStringList(33, path("work")), false, "最多可开放 32 个目录。"},
        {{"relative/dir"}, false, "请输入绝对目录路径，或使用 ~/ 开头。"},
        {{path("work") + QChar(u'\0') + "x"}, false, "请输入绝对目录路径，或使用 ~/ 开头。"},
        {{path("missing")}, false, "路径不存在或无权访问。"},
        {{"/"}, false, "不能开放整个文件系统，请选择具体目录。"},
        {{path("work/file")}, false, "开放路径必须是已有目录。"},
        {{}, true, "请先选择开放目录；命令执行以该目录为工作目录，但不受目录沙箱限制。"},
    };
    for (const auto& c : cases) {
        const MacPeerPermission grant{true, c.roots, MacPeerPermission::FileAccess::off, c.execute};
        const QString text = failureOf([&] { grant.validated(); });
        EXPECT_EQ(text, QString::fromUtf8(c.error)) << c.roots.value(0).toStdString();
    }
    EXPECT_EQ(failureOf([] {
                  MacPeerPermission{true, {}, MacPeerPermission::FileAccess::off, false}.validated();
              }),
              "");
    EXPECT_EQ(
        (MacPeerPermission{true, QStringList(32, path("work")), MacPeerPermission::FileAccess::ro, false})
            .validated()
            .roots,
        QStringList{path("work")});
}

TEST_F(MacPeerGrantTest, ResolveKeepsMissingTailsAsTyped) {
    EXPECT_EQ(vl::MacPeerPath::resolve(path("work/./sub/../sub/new/deeper/"), false),
              path("work/sub/new/deeper"));
    EXPECT_EQ(failureOf([&] { vl::MacPeerPath::resolve(path("work/sub/new/deeper"), true); }),
              "路径不存在或无权访问。");
    write(path("work/file"), "x");
    EXPECT_EQ(failureOf([&] { vl::MacPeerPath::resolve(path("work/file/below"), false); }),
              "路径不存在或无权访问。");
}

TEST_F(MacPeerGrantTest, LoadsSavesAndNeverRewritesAnUnreadableFile) {
    const QString file = path("config/.vantraloom/mac-peer.json");
    const MacPeerConfiguration created = MacPeerConfiguration::load(file);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(path("config/.vantraloom")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(MacPeerConfiguration::load(file).deviceID, created.deviceID);

    const QString upper = "mac-app-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QByteArray legacy =
        "{\"version\":1,\"deviceID\":\"" + upper.toUtf8() +
        "\",\"permissions\":{\"k1\":{\"enabled\":true,\"files\":\"ro\",\"execute\":false,\"root\":\"" +
        path("work").toUtf8() +
        "\"},\"k2\":{\"enabled\":false,\"files\":\"off\",\"execute\":false,\"root\":\"\"}},\"extra\":1}";
    write(file, legacy);
    MacPeerConfiguration loaded = MacPeerConfiguration::load(file);
    EXPECT_EQ(loaded.deviceID, upper);
    EXPECT_EQ(loaded.permissions.value("k1").roots, QStringList{path("work")});
    EXPECT_EQ(loaded.permissions.value("k2").roots, QStringList{});
    loaded.save(file);
    const QJsonObject written = QJsonDocument::fromJson(read(file)).object();
    const QJsonObject k1 = written["permissions"].toObject()["k1"].toObject();
    EXPECT_EQ(k1["root"].toString(), path("work"));
    EXPECT_EQ(k1["roots"].toArray().size(), 1);
    EXPECT_EQ(written["permissions"].toObject()["k2"].toObject()["root"].toString(), "");
    EXPECT_EQ(QDir(path("config/.vantraloom")).entryList(QDir::Files | QDir::Hidden),
              QStringList{"mac-peer.json"});

    const QString unrecognised = "Peer 配置无法识别，已停止开放；不会自动重置身份或授权。";
    const struct {
        QByteArray content;
        QString error;
    } bad[] = {
        {"{\"version\":2,\"deviceID\":\"" + upper.toUtf8() + "\",\"permissions\":{}}", unrecognised},
        {"{\"version\":1,\"deviceID\":\"mac-app-nope\",\"permissions\":{}}", unrecognised},
        {"{\"version\":1,\"deviceID\":\"" + upper.toUtf8() +
             "\",\"permissions\":{\"k\":{\"enabled\":true,\"files\":\"write\",\"execute\":false}}}",
         unrecognised},
        {"{\"version\":1,\"deviceID\":\"" + upper.toUtf8() +
             "\",\"permissions\":{\"k\":{\"enabled\":true,\"files\":\"ro\",\"execute\":false,\"roots\":[\"" +
             path("deleted").toUtf8() + "\"]}}}",
         "路径不存在或无权访问。"},
    };
    for (const auto& c : bad) {
        write(file, c.content);
        EXPECT_EQ(failureOf([&] { MacPeerConfiguration::load(file); }), c.error) << c.content.constData();
        EXPECT_EQ(read(file), c.content);
    }

    // A folder where nothing can be created: the save fails with its text.
    EXPECT_EQ(failureOf([&] { created.save(QStringLiteral("/proc/mac-peer.json")); }),
              "无法保存 Peer 授权。");
}

} // namespace
