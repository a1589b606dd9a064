#include "platform/FileManager.h"

#include "platform/PlatformFailure.h"

#include "Support/FolderTree.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

using vl::FileManager;
using vl::PlatformError;
using vl::PlatformFailure;

namespace {

// The POSIX error a call fails with, or 0 when it does not throw.
template <typename F> qint64 posixErrorOf(F call) {
    try {
        call();
    } catch (const PlatformFailure& failure) {
        EXPECT_EQ(failure.error().domain(), PlatformError::posixDomain);
        return failure.error().code();
    }
    return 0;
}

TEST(FileManagerRead, ReadsTheWholeFileAcrossBufferBoundaries) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("data"));
    QByteArray content;
    for (int i = 0; i < 200000; ++i) {
        content.append(static_cast<char>(i % 251));
    }
    FileManager::writeAtomically(path, content, 0600);
    EXPECT_EQ(FileManager::readFile(path), content);
    EXPECT_EQ(FileManager::readFileIfExists(path), std::optional(content));

    FileManager::writeAtomically(path, QByteArray(), 0600);
    EXPECT_EQ(FileManager::readFile(path), QByteArray());
    EXPECT_EQ(FileManager::readFileIfExists(path), std::optional(QByteArray()));
}

TEST(FileManagerRead, OnlyTheIfExistsFormTakesAMissingFileAsNothing) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString missing = folder.filePath(QStringLiteral("missing"));
    EXPECT_EQ(posixErrorOf([&] { FileManager::readFile(missing); }), ENOENT);
    std::optional<QByteArray> none = QByteArray("sentinel");
    EXPECT_EQ(posixErrorOf([&] { none = FileManager::readFileIfExists(missing); }), 0);
    EXPECT_FALSE(none.has_value());

    // Any other failure throws in both forms: a folder opens but cannot be read.
    EXPECT_EQ(posixErrorOf([&] { FileManager::readFile(folder.path()); }), EISDIR);
    EXPECT_EQ(posixErrorOf([&] { FileManager::readFileIfExists(folder.path()); }), EISDIR);
}

TEST(FileManagerCopyDirectory, CarriesTheTreeWithItsModesAndNothingFromOutsideIt) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString source = folder.filePath(QStringLiteral("source"));
    const QString outside = folder.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(vltest::makeFolderWithMode(outside, 0700));
    ASSERT_TRUE(vltest::writeFileWithMode(outside + "/secret", "not to be copied", 0600));

    ASSERT_TRUE(vltest::makeFolderWithMode(source + "/relay", 0700));
    ASSERT_TRUE(vltest::makeFolderWithMode(source + "/shared/sealed", 0750));
    ASSERT_TRUE(vltest::writeFileWithMode(source + "/services.json", "{}", 0600));
    ASSERT_TRUE(vltest::writeFileWithMode(source + "/relay/identity.key", "key", 0400));
    ASSERT_TRUE(vltest::writeFileWithMode(source + "/relay/cert.pem", "cert", 0644));
    ASSERT_TRUE(vltest::writeFileWithMode(source + "/shared/sealed/note", "note", 0640));
    ASSERT_EQ(::chmod(QFile::encodeName(source + "/shared/sealed").constData(), 0500), 0);
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(source + "/relay/identity.key").constData(), old, 0),
              0);
    // Links that stay inside are carried as links; any other is left behind and never followed.
    const QMap<QString, QByteArray> links = {
        {"current", "relay/identity.key"},
        {"relay/config", "../services.json"},
        {"relay/escape", "../../outside/secret"},
        {"relay/climb", "../relay/../../outside"},
        {"absolute", QFile::encodeName(outside + "/secret")},
        {"elsewhere", "../outside"},
    };
    for (auto it = links.begin(); it != links.end(); ++it) {
        ASSERT_EQ(::symlink(it.value().constData(), QFile::encodeName(source + "/" + it.key()).constData()),
                  0);
    }
    // A pipe (a child's runtime state) is not carried, and the copy does not wait on it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(source + "/bridge.pipe").constData(), 0600), 0);
    const QStringList before = vltest::folderTree(source);

    const QString target = folder.filePath(QStringLiteral("target"));
    FileManager::copyDirectory(source, target);

    QStringList expected = before;
    for (const char* left :
         {"relay/escape: ", "relay/climb: ", "absolute: ", "elsewhere: ", "bridge.pipe: "}) {
        ASSERT_EQ(expected.removeIf([&](const QString& line) { return line.startsWith(left); }), 1) << left;
    }
    EXPECT_EQ(vltest::folderTree(target), expected);
    EXPECT_TRUE(expected.contains("relay/identity.key: file 0400 key"));
    EXPECT_TRUE(expected.contains("shared/sealed: dir 0500"));
    EXPECT_EQ(vltest::folderTree(source), before);
    struct stat copied {};
    ASSERT_EQ(::stat(QFile::encodeName(target + "/relay/identity.key").constData(), &copied), 0);
    EXPECT_EQ(copied.st_mtim.tv_sec, 1000000000);
    // Only the target was added beside the source.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"outside", "source", "target"}));
}

TEST(FileManagerCopyDirectory, RefusesAnExistingTargetOrAMissingSourceAndLeavesNothing) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString source = folder.filePath(QStringLiteral("source"));
    ASSERT_TRUE(vltest::makeFolderWithMode(source, 0700));
    ASSERT_TRUE(vltest::writeFileWithMode(source + "/services.json", "new", 0600));
    const QString existing = folder.filePath(QStringLiteral("existing"));
    ASSERT_TRUE(vltest::makeFolderWithMode(existing, 0700));
    ASSERT_TRUE(vltest::writeFileWithMode(existing + "/services.json", "kept", 0600));
    const QString empty = folder.filePath(QStringLiteral("empty"));
    ASSERT_TRUE(vltest::makeFolderWithMode(empty, 0700));

    EXPECT_EQ(posixErrorOf([&] { FileManager::copyDirectory(source, existing); }), EEXIST);
    // Not even an empty folder is replaced.
    EXPECT_EQ(posixErrorOf([&] { FileManager::copyDirectory(source, empty); }), EEXIST);
    EXPECT_EQ(
        posixErrorOf([&] { FileManager::copyDirectory(folder.filePath("missing"), folder.filePath("new")); }),
        ENOENT);
    EXPECT_EQ(vltest::folderTree(existing), QStringList{"services.json: file 0600 kept"});
    EXPECT_TRUE(vltest::folderTree(empty).isEmpty());
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"empty", "existing", "source"}));
}

} // namespace
