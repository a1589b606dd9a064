#include "platform/FileManager.h"

#include "platform/PlatformFailure.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>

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

} // namespace
