// Import and export of the companion tool's settings file (MacConnectionStore's static half).
#include "Support/ChildTestProcess.h"
#include "Support/QtPrinters.h"
#include "cli/CLIInstallationError.h"
#include "connections/MacConnectionStore.h"
#include "platform/PlatformFailure.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using vl::CLIExportStep;
using vl::CLIInstallationError;
using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::MacConnectionStore;
using vl::PlatformFailure;
using CLIImportError = vl::MacConnectionStore::CLIImportError;
using Environment = vl::MacConnectionStore::Environment;

namespace {

const QString pin64 = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

QString pinWithColons() {
    QStringList pairs;
    for (int i = 0; i < pin64.size(); i += 2) {
        pairs << pin64.mid(i, 2).toUpper();
    }
    return pairs.join(':');
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

ConnectionSettings exported(QString relay = "wss://192.168.1.20:7443", QString pin = pinWithColons()) {
    return ConnectionSettings(QUuid::createUuid(), " " + relay + "\n", "", " s e c ", pin, "Mac",
                              ConnectionMode::direct);
}

template <typename F> CLIImportError::Kind importFailure(F&& import) {
    try {
        import();
    } catch (const CLIImportError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "the import succeeded";
    return CLIImportError::Kind::invalidConnection;
}

class CompanionSettingsFile : public ::testing::Test {
protected:
    void TearDown() override { MacConnectionStore::setCLIExportHookForTesting({}); }

    QStringList folderEntries() const {
        return QDir(folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                        QDir::Name);
    }
    QStringList backups() const {
        return QDir(folder()).entryList({"settings.json.vantraloom-*.bak"}, QDir::Files | QDir::Hidden);
    }
    QString folder() const { return m_dir.path() + "/.vantraloom"; }
    QString path() const { return folder() + "/settings.json"; }

    QTemporaryDir m_dir;
};

// ---- import --------------------------------------------------------------------------------

TEST_F(CompanionSettingsFile, ImportsABareAddressAsAProfileInNormalForm) {
    writeFile(path(), R"({"middle":"10.0.0.5","secret":" s3 ","other":[1,2]})");
    const ConnectionSettings first = MacConnectionStore::loadCLIProfile(path(), {});
    EXPECT_EQ(first.relayURL, "ws://10.0.0.5:8001");
    EXPECT_EQ(first.secret, " s3 ");
    EXPECT_EQ(first.tlsFingerprint, "");
    EXPECT_EQ(first.hostName, "VL Relay");
    EXPECT_EQ(first.hostID, "");
    EXPECT_FALSE(first.mode.has_value());
    EXPECT_FALSE(first.profileID.isNull());
    EXPECT_NE(MacConnectionStore::loadCLIProfile(path(), {}).profileID, first.profileID);
}

TEST_F(CompanionSettingsFile, RelayURLFromFileOrEnvironment) {
    const struct {
        const char* file;
        Environment environment;
        const char* relay;
    } cases[] = {
        {R"({"middle":"192.168.1.20:9000"})", {}, "ws://192.168.1.20:9000"},
        // A path hides the port from the port rule.
        {R"({"middle":"192.168.1.20:7400/x"})", {}, "ws://192.168.1.20:7400/x:8001"},
        {R"({"middle":"  WSS://192.168.1.20:8443 \n"})", {}, "WSS://192.168.1.20:8443"},
        {R"({"middle":""})", {}, "ws://localhost:7400"},
        {R"({"middle":null})", {}, "ws://localhost:7400"},
        {R"({})", {}, "ws://localhost:7400"},
        {R"({"middle":"ws://10.0.0.1:1"})", {{"RELAY_URL", " 10.0.0.9 "}}, "ws://10.0.0.9:8001"},
        {R"({"middle":"ws://10.0.0.1:1"})", {{"RELAY_URL", ""}}, "ws://10.0.0.1:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(path(), c.file);
        EXPECT_EQ(MacConnectionStore::loadCLIProfile(path(), c.environment).relayURL, c.relay);
    }
}

TEST_F(CompanionSettingsFile, SecretAndPinOverridesApplyOnlyWhenNotEmpty) {
    writeFile(path(),
              R"({"middle":"ws://h:1","secret":"file-secret","tlsPin":")" + pinWithColons().toUtf8() + "\"}");
    const QString otherPin = QString(pin64).replace('0', 'f');
    const struct {
        Environment environment;
        const char* secret;
        QString pin;
    } cases[] = {
        {{}, "file-secret", pin64},
        {{{"VL_SECRET", " env secret "}}, " env secret ", pin64}, // not trimmed
        {{{"VL_SECRET", ""}}, "file-secret", pin64},
        {{{"VL_TLS_PIN", otherPin.toUpper()}}, "file-secret", otherPin},
        {{{"VL_TLS_PIN", ""}}, "file-secret", pin64},
    };
    for (const auto& c : cases) {
        const ConnectionSettings imported = MacConnectionStore::loadCLIProfile(path(), c.environment);
        EXPECT_EQ(imported.secret, c.secret);
        EXPECT_EQ(imported.tlsFingerprint, c.pin);
    }
    // An empty "secret" in the file is a secret all the same.
    writeFile(path(), R"({"middle":"ws://h:1","secret":""})");
    EXPECT_EQ(MacConnectionStore::loadCLIProfile(path(), {}).secret, "");
}

TEST_F(CompanionSettingsFile, WithoutAFileOnlyRelayURLMakesAProfile) {
    const ConnectionSettings fromEnvironment = MacConnectionStore::loadCLIProfile(
        path(), {{"RELAY_URL", "wss://192.168.1.20:7443/r/x"}, {"VL_SECRET", "s"}});
    EXPECT_EQ(fromEnvironment.relayURL, "wss://192.168.1.20:7443/r/x");
    EXPECT_EQ(fromEnvironment.secret, "s");

    EXPECT_EQ(importFailure([&] {
                  MacConnectionStore::loadCLIProfile(path(), {{"RELAY_URL", ""}});
              }),
              CLIImportError::Kind::missingFile);
    EXPECT_EQ(importFailure([&] { MacConnectionStore::loadCLIProfile(path(), {}); }),
              CLIImportError::Kind::missingFile);
    EXPECT_EQ(importFailure([&] { MacConnectionStore::decodeCLIProfile(std::nullopt, {}); }),
              CLIImportError::Kind::missingRelay);
}

TEST_F(CompanionSettingsFile, UnreadableMalformedAndInvalidFilesFailTheImport) {
    const struct {
        QByteArray file;
        CLIImportError::Kind kind;
    } cases[] = {
        {"", CLIImportError::Kind::malformedFile},
        {"not json", CLIImportError::Kind::malformedFile},
        {R"(["ws://h:1"])", CLIImportError::Kind::malformedFile},
        {R"({"middle":5})", CLIImportError::Kind::malformedFile},
        {R"({"middle":"ws://h:1","secret":true})", CLIImportError::Kind::malformedFile},
        {R"({"middle":"ws://h:1","tlsPin":"xyz"})", CLIImportError::Kind::invalidConnection},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        writeFile(path(), c.file);
        EXPECT_EQ(importFailure([&] {
                      MacConnectionStore::loadCLIProfile(path(), {{"RELAY_URL", "ws://h:2"}});
                  }),
                  c.kind);
    }
    // A folder where the file should be cannot be read (a permission test would not hold for root).
    QFile::remove(path());
    QDir().mkpath(path());
    EXPECT_EQ(importFailure([&] { MacConnectionStore::loadCLIProfile(path(), {}); }),
              CLIImportError::Kind::unreadableFile);
}

TEST(CompanionSettingsErrors, TextsShownToTheUser) {
    try {
        MacConnectionStore::decodeCLIProfile(QByteArray(R"({"middle":"ws://h:1","tlsPin":"xyz"})"), {});
        ADD_FAILURE();
    } catch (const CLIImportError& error) {
        EXPECT_EQ(error.description(),
                  "VL 连接配置无效：TLS fingerprint must contain 64 hexadecimal characters");
    }
    EXPECT_EQ(CLIImportError::missingFile().description(),
              "未找到本机 VL 配置。若 CLI 使用了自定义位置，请点击「选择配置文件」。");
    EXPECT_EQ(CLIImportError::unreadableFile().description(),
              "无法读取 VL 配置文件，请检查文件权限或重新选择文件。");
    EXPECT_EQ(CLIImportError::malformedFile().description(),
              "VL 配置文件格式不正确，需要包含连接配置的 JSON 文件。");
    EXPECT_EQ(CLIImportError::missingRelay().description(),
              "未找到 VL 连接配置，请选择配置文件或粘贴配对码。");
}

TEST(CompanionSettingsLocation, VLSettingsWinsWhenNotEmpty) {
    EXPECT_EQ(MacConnectionStore::cliSettingsPath({{"VL_SETTINGS", " /tmp/x.json"}}), " /tmp/x.json");
    const QString fallback = QDir::homePath() + "/.vantraloom/settings.json";
    EXPECT_EQ(MacConnectionStore::cliSettingsPath({{"VL_SETTINGS", ""}}), fallback);
    EXPECT_EQ(MacConnectionStore::cliSettingsPath({}), fallback);
}

// ---- export --------------------------------------------------------------------------------

TEST_F(CompanionSettingsFile, ExportKeepsOtherKeysWritesSortedIndentedJsonAndABackup) {
    const QByteArray old = R"({"zeta":{"nested":[1,2.5,"a/b"]},"middle":7,"secret":"old","alpha":true})";
    writeFile(path(), old);
    ::chmod(QFile::encodeName(path()).constData(), 0644);

    MacConnectionStore::saveCLIProfile(exported(), path());

    const QByteArray written = readFile(path());
    const QJsonObject settings = QJsonDocument::fromJson(written).object();
    EXPECT_EQ(settings["middle"].toString(), "wss://192.168.1.20:7443");
    EXPECT_EQ(settings["secret"].toString(), " s e c ");
    EXPECT_EQ(settings["tlsPin"].toString(), pin64);
    EXPECT_EQ(settings["zeta"].toObject(), QJsonDocument::fromJson(old).object()["zeta"].toObject());
    EXPECT_EQ(settings["alpha"], QJsonValue(true));
    EXPECT_TRUE(written.contains("\n  \"alpha\""));
    EXPECT_LT(written.indexOf("\"alpha\""), written.indexOf("\"middle\""));
    EXPECT_LT(written.indexOf("\"tlsPin\""), written.indexOf("\"zeta\""));
    EXPECT_EQ(modeOf(path()), 0600);

    const QStringList saved = backups();
    ASSERT_EQ(saved.size(), 1);
    EXPECT_TRUE(
        QRegularExpression("^settings\\.json\\.vantraloom-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                           "[0-9A-F]{12}\\.bak$")
            .match(saved[0])
            .hasMatch())
        << saved[0].toStdString();
    EXPECT_EQ(readFile(folder() + "/" + saved[0]), old);
    EXPECT_EQ(modeOf(folder() + "/" + saved[0]), 0600);
    EXPECT_EQ(folderEntries().size(), 2); // no temporary file left

    // What the tool reads back is what was exported.
    const ConnectionSettings imported = MacConnectionStore::loadCLIProfile(path(), {});
    EXPECT_EQ(imported.relayURL, "wss://192.168.1.20:7443");
    EXPECT_EQ(imported.tlsFingerprint, pin64);

    // A second export leaves a second backup; an empty pin removes the key.
    MacConnectionStore::saveCLIProfile(exported("ws://10.0.0.2:9000", ""), path());
    EXPECT_EQ(backups().size(), 2);
    EXPECT_FALSE(QJsonDocument::fromJson(readFile(path())).object().contains("tlsPin"));
}

TEST_F(CompanionSettingsFile, ExportWithoutAFileCreatesPrivateFoldersAndNoBackup) {
    const QString nested = m_dir.path() + "/a/b/settings.json";
    MacConnectionStore::saveCLIProfile(exported(), nested);
    EXPECT_EQ(modeOf(m_dir.path() + "/a"), 0700);
    EXPECT_EQ(modeOf(m_dir.path() + "/a/b"), 0700);
    EXPECT_EQ(modeOf(nested), 0600);
    EXPECT_EQ(QDir(m_dir.path() + "/a/b").entryList(QDir::Files | QDir::Hidden),
              QStringList{"settings.json"});
    EXPECT_EQ(QJsonDocument::fromJson(readFile(nested)).object().keys(),
              (QStringList{"middle", "secret", "tlsPin"}));

    // An existing folder keeps its own permissions.
    QDir().mkpath(folder());
    ::chmod(QFile::encodeName(folder()).constData(), 0755);
    MacConnectionStore::saveCLIProfile(exported(), path());
    EXPECT_EQ(modeOf(folder()), 0755);
}

TEST_F(CompanionSettingsFile, ExportLeavesFilesItCannotUseUntouched) {
    const struct {
        const char* name;
        QByteArray contents;
    } cases[] = {{"empty file", ""}, {"not JSON", "{\"middle\": "}, {"JSON array", "[1]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path(), c.contents);
        EXPECT_ANY_THROW(MacConnectionStore::saveCLIProfile(exported(), path()));
        EXPECT_EQ(readFile(path()), c.contents);
        EXPECT_EQ(folderEntries(), QStringList{"settings.json"}); // no backup, no temporary file
    }
    writeFile(path(), "[1]");
    EXPECT_THROW(MacConnectionStore::saveCLIProfile(exported(), path()), CLIImportError);
    writeFile(path(), "");
    EXPECT_THROW(MacConnectionStore::saveCLIProfile(exported(), path()), PlatformFailure);

    // A folder in the file's place: the read error is passed on.
    QFile::remove(path());
    QDir().mkpath(path());
    EXPECT_THROW(MacConnectionStore::saveCLIProfile(exported(), path()), PlatformFailure);
    EXPECT_TRUE(QFileInfo(path()).isDir());

    // A profile that does not validate writes nothing, not even the folder.
    const QString elsewhere = m_dir.path() + "/new/settings.json";
    try {
        MacConnectionStore::saveCLIProfile(exported("http://10.0.0.2"), elsewhere);
        ADD_FAILURE();
    } catch (const CLIImportError& error) {
        EXPECT_EQ(error.kind(), CLIImportError::Kind::invalidConnection);
        EXPECT_EQ(error.message(), "Relay URL must start with ws:// or wss://");
    }
    EXPECT_FALSE(QFileInfo::exists(m_dir.path() + "/new"));
}

TEST_F(CompanionSettingsFile, ExportRefusesASymbolicLink) {
    const QString target = m_dir.path() + "/real.json";
    writeFile(target, R"({"middle":"ws://h:1"})");
    QDir().mkpath(folder());
    ASSERT_TRUE(QFile::link(target, path()));
    try {
        MacConnectionStore::saveCLIProfile(exported(), path());
        ADD_FAILURE();
    } catch (const CLIInstallationError& error) {
        EXPECT_EQ(error.description(), "CLI 配置是符号链接，请直接修改其目标文件。");
    }
    EXPECT_EQ(QFileInfo(path()).symLinkTarget(), target);
    EXPECT_EQ(readFile(target), R"({"middle":"ws://h:1"})");
    EXPECT_EQ(folderEntries(), QStringList{"settings.json"});
}

TEST_F(CompanionSettingsFile, ExportNoticesAnotherWriterAndKeepsItsContents) {
    writeFile(path(), R"({"middle":"ws://h:1"})");
    const QByteArray theirs = R"({"middle":"ws://theirs:2"})";
    MacConnectionStore::setCLIExportHookForTesting([&](CLIExportStep step) {
        if (step == CLIExportStep::temporaryFileWritten) {
            writeFile(path(), theirs);
        }
    });
    try {
        MacConnectionStore::saveCLIProfile(exported(), path());
        ADD_FAILURE();
    } catch (const CLIInstallationError& error) {
        EXPECT_EQ(error.description(), "CLI 配置刚被其他程序修改，请重新同步。");
    }
    EXPECT_EQ(readFile(path()), theirs);
    EXPECT_EQ(backups().size(), 1);       // the backup of what was read stays
    EXPECT_EQ(folderEntries().size(), 2); // the temporary file is gone

    // A file that appears meanwhile counts as a change too.
    const QString fresh = m_dir.path() + "/fresh/settings.json";
    MacConnectionStore::setCLIExportHookForTesting([&](CLIExportStep step) {
        if (step == CLIExportStep::temporaryFileWritten) {
            writeFile(fresh, theirs);
        }
    });
    EXPECT_THROW(MacConnectionStore::saveCLIProfile(exported(), fresh), CLIInstallationError);
    EXPECT_EQ(readFile(fresh), theirs);
}

// The child half of the crash test: dies the hard way just before the rename.
TEST(CompanionSettingsCrash, KilledBeforeRename) {
    if (!vltest::isChild("settings-crash")) {
        GTEST_SKIP()
            << "runs only as the child process of CompanionSettingsFile.CrashBeforeRenameKeepsTheOldFile";
    }
    MacConnectionStore::setCLIExportHookForTesting([](CLIExportStep step) {
        if (step == CLIExportStep::aboutToRename) {
            ::raise(SIGKILL);
        }
    });
    MacConnectionStore::saveCLIProfile(exported("ws://10.0.0.7:9000", ""),
                                       qEnvironmentVariable("VL_TEST_SETTINGS_PATH"));
    ADD_FAILURE() << "the process outlived the hook";
}

TEST_F(CompanionSettingsFile, CrashBeforeRenameKeepsTheOldFile) {
    const QByteArray old = R"({"middle":"ws://h:1","keep":"me"})";
    writeFile(path(), old);
    const auto child = vltest::runChildTest("CompanionSettingsCrash.KilledBeforeRename", "settings-crash",
                                            {{"VL_TEST_SETTINGS_PATH", path()}});
    ASSERT_TRUE(child.finished);
    EXPECT_EQ(child.exitCode, -1) << child.output.toStdString(); // killed, not returned

    EXPECT_EQ(readFile(path()), old);
    const QStringList leftovers = QDir(folder()).entryList({".vl-settings-*"}, QDir::Files | QDir::Hidden);
    ASSERT_EQ(leftovers.size(), 1);
    const QString temporary = folder() + "/" + leftovers[0];
    EXPECT_EQ(modeOf(temporary), 0600);
    // The new contents were complete before the rename step, so the rename alone was missing.
    EXPECT_EQ(QJsonDocument::fromJson(readFile(temporary)).object()["middle"].toString(),
              "ws://10.0.0.7:9000");

    // The leftover disturbs neither the tool's reading nor the next export.
    EXPECT_EQ(MacConnectionStore::loadCLIProfile(path(), {}).relayURL, "ws://h:1");
    MacConnectionStore::saveCLIProfile(exported("ws://10.0.0.8:9000", ""), path());
    EXPECT_EQ(MacConnectionStore::loadCLIProfile(path(), {}).relayURL, "ws://10.0.0.8:9000");
    EXPECT_EQ(QJsonDocument::fromJson(readFile(path())).object()["keep"].toString(), "me");
}

} // namespace
