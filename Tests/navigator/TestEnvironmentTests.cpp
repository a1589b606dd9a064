// The README's command for one test folder, `scripts/test-env.sh build-asan/test_<folder>`, runs
// that folder's web views as the test command does, also as root: Chromium ends the whole program
// at its first web view when root starts it with its sandbox on.
#include "Support/ChildTestProcess.h"
#include "platform/WebView.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <gtest/gtest.h>

namespace {

TEST(TestEnvironmentChild, AWebViewLoadsItsPage) {
    if (!vltest::isChild("web-view"))
        GTEST_SKIP() << "runs only as the child process of TestEnvironment.AWebViewLoads…";
    QTemporaryDir folder;
    QFile page(folder.filePath("page.html"));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("<!DOCTYPE html><html><body>loaded</body></html>");
    page.close();
    const QUrl location = QUrl::fromLocalFile(page.fileName());
    vl::WebView view("test", [location] { return location; });
    std::optional<bool> loaded;
    view.onLoadFinished = [&loaded](bool ok) { loaded = ok; };
    view.loadFile(location);
    view.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded.has_value(); }, 60000));
    EXPECT_TRUE(*loaded);
}

// Without the test command's own Chromium flags, as the README shows the command.
TEST(TestEnvironment, AWebViewLoadsInTheOneFolderCommand) {
    const vltest::ChildResult child =
        vltest::runChildTestInOwnSession("TestEnvironmentChild.AWebViewLoadsItsPage", "web-view", 120000,
                                         {"QTWEBENGINE_CHROMIUM_FLAGS", "QTWEBENGINE_DISABLE_SANDBOX"});
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

} // namespace
