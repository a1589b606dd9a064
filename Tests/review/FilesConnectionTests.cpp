#include "Shared/client/VantraloomClient.h"
#include "Support/ManualDelayClock.h"
#include "Support/QtPrinters.h"
#include "Support/TestRelayServer.h"
#include "Support/TestWorkspaceHost.h"
#include "platform/CodeTextView.h"
#include "review/FileTreeModel.h"
#include "review/TerminalFilePreview.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

using vl::MessagePackValue;
using vl::TerminalFilePreview;
using vl::WorkspaceFileNode;
using vltest::TestRelayServer;
using vltest::TestWorkspaceHost;

namespace {

QStringList names(const WorkspaceFileNode* node) {
    QStringList out;
    if (node && node->children) {
        for (const auto& child : *node->children) {
            out << child->name + (child->directory ? "/" : "");
        }
    }
    return out;
}

MessagePackValue entry(const QString& name, const MessagePackValue& directory) {
    return MessagePackValue::fromMap({{"name", TestRelayServer::str(name)}, {"directory", directory}});
}

// A workspace on disk, a Host serving it and a fresh window bound to its session.
class FilesConnection : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.isListening()) << server.errorText().toStdString();
        QDir(dir.path()).mkpath("src/net");
        QDir(dir.path()).mkpath("docs");
        for (const char* path : {"README.md", "src/main.c", "src/net/socket.c"}) {
            QFile file(dir.filePath(path));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("int x;\n");
        }
        root = QDir(dir.path()).canonicalPath();
        window->setDelayClock(clock);
    }

    void bind() { window->bind("s1", profile); }
    bool waitForRoot() {
        return QTest::qWaitFor([&] { return window->fileModel()->root() != nullptr; }, 15000);
    }
    // Binds, waits for the root listing and the Host's answer to reach the tree.
    void listRoot() {
        bind();
        ASSERT_TRUE(waitForRoot());
    }

    QTemporaryDir dir;
    QString root;
    TestRelayServer server;
    vl::ConnectionSettings profile = server.profile(vl::ConnectionMode::direct);
    TestWorkspaceHost host{server, dir.path(), "s1"};
    vltest::ManualDelayClock clock;
    std::unique_ptr<TerminalFilePreview> window = TerminalFilePreview::make();
};

TEST_F(FilesConnection, BindListsTheRootThenAFolderOnExpanding) {
    listRoot();
    EXPECT_EQ(window->windowTitle(), "文件与改动 — " + profile.displayName() + " · s1");
    WorkspaceFileNode* top = window->fileModel()->root();
    EXPECT_EQ(top->path, root);
    EXPECT_EQ(top->name, QFileInfo(root).fileName());
    EXPECT_EQ(names(top), QStringList({"docs/", "src/", "README.md"}));
    EXPECT_EQ(window->treeStatus()->text(), "单击文件预览 · 展开目录浏览");
    EXPECT_EQ(window->message()->text(), "选择左侧的文件查看代码");

    WorkspaceFileNode* src = (*top->children)[1].get();
    window->outline()->expand(window->fileModel()->indexOf(src));
    ASSERT_TRUE(QTest::qWaitFor([&] { return src->children.has_value(); }, 15000));
    EXPECT_EQ(host.lastListedPath(), root + "/src");
    EXPECT_EQ(names(src), QStringList({"net/", "main.c"}));
    EXPECT_EQ((*src->children)[1]->path, root + "/src/main.c");

    // The same session and profile again keeps the connection; another session starts over. The
    // new connection is told apart by the Host's count of accepted connections, never by address:
    // a new client can be allocated where the old one was.
    vl::VantraloomClient* first = window->connection();
    ASSERT_NE(first, nullptr) << window->treeStatus()->text().toStdString();
    const int connections = server.connectionCount();
    bind();
    EXPECT_EQ(window->connection(), first);
    EXPECT_NE(window->fileModel()->root(), nullptr);
    window->bind("s2", profile);
    EXPECT_NE(window->connection(), nullptr);
    EXPECT_EQ(window->fileModel()->root(), nullptr);
    EXPECT_EQ(window->treeStatus()->text(), "正在加载…");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.connectionCount() > connections; }, 15000));
    EXPECT_EQ(server.connectionCount(), connections + 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !server.connection(connections - 1)->isConnected(); }, 15000));
}

// Each case replaces the root answer's fields; the tree shows what the checks let through.
TEST_F(FilesConnection, RootAnswersAreChecked) {
    MessagePackValue::Array thousand;
    for (int i = 0; i < 1000; ++i) {
        thousand.append(entry(QString("f%1").arg(i), TestRelayServer::boolean(false)));
    }
    MessagePackValue::Array tooMany = thousand;
    tooMany.append(entry("last", TestRelayServer::boolean(false)));
    const MessagePackValue::Array mixed{
        entry("b", TestRelayServer::boolean(false)),
        entry("..", TestRelayServer::boolean(true)),
        entry("a/b", TestRelayServer::boolean(false)),
        entry("a\\b", TestRelayServer::boolean(false)),
        entry("tab\there", TestRelayServer::boolean(false)),
        entry("nodir", TestRelayServer::str("yes")),
        entry("", TestRelayServer::boolean(false)),
        TestRelayServer::str("not a map"),
        entry("a", TestRelayServer::boolean(true)),
        // Format characters hide or reorder what a name shows; a file read would refuse them.
        entry("txt.\u202Eexe", TestRelayServer::boolean(false)),
        entry("zero\u200Bwidth", TestRelayServer::boolean(true)),
    };
    struct Case {
        const char* name;
        MessagePackValue::Map fields;
        int children; // -1: refused, no root
        QString status;
    };
    const Case cases[] = {
        {"1000 entries",
         {{"entries", MessagePackValue::fromArray(thousand)}},
         1000,
         "单击文件预览 · 展开目录浏览"},
        {"1001 entries",
         {{"entries", MessagePackValue::fromArray(tooMany)}},
         -1,
         "目录无法读取，请点击刷新重试。"},
        {"unsafe names", {{"entries", MessagePackValue::fromArray(mixed)}}, 2, "单击文件预览 · 展开目录浏览"},
        {"truncated", {{"truncated", TestRelayServer::boolean(true)}}, 3, "目录较大，仅显示前 1000 项"},
        {"relative path", {{"path", TestRelayServer::str("work/app")}}, -1, "目录无法读取，请点击刷新重试。"},
        {"no entries", {{"entries", TestRelayServer::str("none")}}, -1, "目录无法读取，请点击刷新重试。"},
        {"error",
         {{"error", TestRelayServer::str("Private configuration file")}},
         -1,
         "私密配置文件，内容只保留在 Host 上。"},
    };
    // The repository list's answer would rewrite the status line after the listing's.
    host.answersRepositories = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window = TerminalFilePreview::make();
        window->setDelayClock(clock);
        host.listingOverride = c.fields;
        const int before = host.listingRequests();
        bind();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return host.listingRequests() > before && window->pendingListings() == 0; }, 15000));
        if (c.children < 0) {
            EXPECT_EQ(window->fileModel()->root(), nullptr);
            EXPECT_EQ(window->message()->text(), c.status);
        } else {
            ASSERT_NE(window->fileModel()->root(), nullptr);
            EXPECT_EQ(int(window->fileModel()->root()->children->size()), c.children);
        }
        EXPECT_EQ(window->treeStatus()->text(), c.status);
    }
    EXPECT_EQ(names(window->fileModel()->root()), QStringList());
    host.listingOverride = {{"entries", MessagePackValue::fromArray(mixed)}};
    window = TerminalFilePreview::make();
    window->setDelayClock(clock);
    listRoot();
    EXPECT_EQ(names(window->fileModel()->root()), QStringList({"b", "a/"}));

    // Below a root of "/" a child's path has one slash.
    host.listingOverride = {{"path", TestRelayServer::str("/")},
                            {"entries", MessagePackValue::fromArray(mixed)}};
    window = TerminalFilePreview::make();
    window->setDelayClock(clock);
    listRoot();
    ASSERT_EQ(window->fileModel()->root()->path, "/");
    EXPECT_EQ((*window->fileModel()->root()->children)[0]->path, "/b");
}

TEST(WorkspacePaths, ChildPathsJoinWholeComponents) {
    EXPECT_EQ(WorkspaceFileNode::childPath("/", "etc"), "/etc");
    EXPECT_EQ(WorkspaceFileNode::childPath("/home/me", "src"), "/home/me/src");
    EXPECT_EQ(WorkspaceFileNode::childPath("/home/me/", "src"), "/home/me/src");
    EXPECT_EQ(WorkspaceFileNode::childPath(".", "src"), "./src");
    EXPECT_TRUE(WorkspaceFileNode::isBelow("/etc/hosts", "/"));
    EXPECT_TRUE(WorkspaceFileNode::isBelow("/a/b/c", "/a/b"));
    EXPECT_FALSE(WorkspaceFileNode::isBelow("/a/bc", "/a/b"));
    EXPECT_FALSE(WorkspaceFileNode::isBelow("/a/b", "/a/b"));
    EXPECT_FALSE(WorkspaceFileNode::isBelow("/", "/"));
}

TEST_F(FilesConnection, ConnectAndListingWatchdogs) {
    server.setSendsChallenge(false);
    bind();
    clock.advance(std::chrono::seconds(14));
    EXPECT_EQ(window->treeStatus()->text(), "正在加载…");
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(window->message()->text(), "无法连接 Host，请检查连接后重试。");
    EXPECT_EQ(window->treeStatus()->text(), "Host 未响应");

    server.setSendsChallenge(true);
    host.answersListings = false;
    window = TerminalFilePreview::make();
    window->setDelayClock(clock);
    bind();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->pendingListings() == 1; }, 15000));
    EXPECT_EQ(window->treeStatus()->text(), "正在读取项目目录…");
    clock.advance(std::chrono::seconds(15));
    EXPECT_EQ(window->pendingListings(), 0);
    EXPECT_EQ(window->treeStatus()->text(), "目录加载超时，请点击刷新重试；旧版 Host 需要更新。");
    EXPECT_EQ(window->message()->text(), "目录加载超时，请点击刷新重试；旧版 Host 需要更新。");
}

TEST_F(FilesConnection, ConnectionLossThenRefreshConnectsAgain) {
    listRoot();
    const QString detailText = window->message()->text();
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.connection() != nullptr; }, 15000));
    host.connection()->abort();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->connection() == nullptr; }, 15000));
    EXPECT_FALSE(window->ready);
    EXPECT_EQ(window->treeStatus()->text(), "Host 已断开，请重新打开。");
    // Nothing was loading, so the detail area keeps what it showed.
    EXPECT_EQ(window->message()->text(), detailText);

    window->refreshCurrent();
    ASSERT_TRUE(waitForRoot());
    EXPECT_EQ(server.connectionCount(), 2);
    EXPECT_TRUE(window->ready);
}

TEST(FilesWindowReadError, FirstPhraseWins) {
    const std::pair<QString, QString> cases[] = {
        {"Private configuration; over 20 MiB", "私密配置文件，内容只保留在 Host 上。"},
        {"Path is outside this session workspace", "这个文件不在当前会话的工作目录或对话涉及的仓库中。"},
        {"File is larger than 20 MiB", "文件超过 20 MB，无法预览。"},
        {"a.c is not in the last commit", "上一次提交里没有这个文件。"},
        {"Permission denied", "无法读取：Permission denied"},
    };
    for (const auto& [host, user] : cases) {
        EXPECT_EQ(TerminalFilePreview::readError(host), user) << host.toStdString();
    }
}

} // namespace

namespace {

// A terminal link opens the file at its line: the window binds, lists the root and chooses the file.
TEST_F(FilesConnection, OpeningAFileBindsListsAndChoosesIt) {
    window->setMode(TerminalFilePreview::Mode::changes);
    window->openFile(root + "/src/main.c", 120, "s1", profile);
    EXPECT_EQ(window->mode(), TerminalFilePreview::Mode::files);
    ASSERT_TRUE(waitForRoot());
    const auto* chosen = std::get_if<TerminalFilePreview::FileDetail>(&window->detail());
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->path, root + "/src/main.c");
    EXPECT_EQ(chosen->line, 120);
    // Choosing the same file again starts nothing new.
    const int generation = window->generation();
    window->select(TerminalFilePreview::FileDetail{root + "/src/main.c", 120});
    EXPECT_EQ(window->generation(), generation);
}

} // namespace

namespace {

MessagePackValue::Map snapshotOf(const QString& repositoryPath) {
    return {{"snapshot", MessagePackValue::fromMap({{"repository", TestRelayServer::str("app")},
                                                    {"repositoryPath", TestRelayServer::str(repositoryPath)},
                                                    {"branch", TestRelayServer::str("main")},
                                                    {"mode", TestRelayServer::str("working")}})}};
}

bool asksForRepository(const MessagePackValue::Map& request) {
    return request.contains("repository");
}

TEST_F(FilesConnection, RepositoriesThenTheOverviewOfTheFirst) {
    host.repositoriesReply = {{"repositories", MessagePackValue::fromArray({MessagePackValue::fromMap(
                                                   {{"repository", TestRelayServer::str("app")},
                                                    {"repositoryPath", TestRelayServer::str(root)},
                                                    {"branch", TestRelayServer::str("main")}})})}};
    QString answeredPath = root;
    host.snapshotAnswer = [&](const MessagePackValue::Map&) { return snapshotOf(answeredPath); };
    window->presentChanges("s1", profile);
    EXPECT_EQ(window->mode(), TerminalFilePreview::Mode::changes);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->codeView()->isVisibleTo(window.get()); }, 15000));
    EXPECT_EQ(window->repositories.size(), 1);
    EXPECT_EQ(window->treeStatus()->text(), "1 个仓库 · 0 个未提交改动");
    EXPECT_EQ(window->label()->text(), "app · " + root);
    ASSERT_EQ(host.snapshotRequests.size(), 1);
    EXPECT_EQ(host.snapshotRequests[0].value("repository"), TestRelayServer::str(root));
    EXPECT_FALSE(host.snapshotRequests[0].contains("path"));

    // A Host that answers for another repository is too old to tell them apart.
    answeredPath = "/elsewhere";
    window->refreshCurrent();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->message()->isVisibleTo(window.get()); }, 15000));
    EXPECT_EQ(window->message()->text(), "Host 版本过旧，无法显示这个仓库。请更新 Host。");
    EXPECT_EQ(host.repositoryRequests, 2);
}

TEST_F(FilesConnection, SilentRepositoryListFallsBackToTheLegacySnapshot) {
    host.answersRepositories = false;
    host.snapshotAnswer = [&](const MessagePackValue::Map& request) {
        return asksForRepository(request) ? MessagePackValue::Map() : snapshotOf(root);
    };
    window->presentChanges("s1", profile);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.repositoryRequests == 1 && window->ready; }, 15000));
    clock.advance(std::chrono::seconds(9));
    EXPECT_TRUE(host.snapshotRequests.isEmpty());
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(window->legacyHost);
    // The legacy list, then the overview of its one repository: neither names a repository.
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.snapshotRequests.size() == 2; }, 15000));
    EXPECT_FALSE(asksForRepository(host.snapshotRequests[0]));
    EXPECT_FALSE(asksForRepository(host.snapshotRequests[1]));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->codeView()->isVisibleTo(window.get()); }, 15000));
    EXPECT_EQ(window->repositories.size(), 1);
    EXPECT_TRUE(window->treeStatus()->text().endsWith("更新 Host 后可显示其他仓库"));

    // Asking again goes straight to the legacy list; an unanswered snapshot times out after 15 s.
    host.snapshotAnswer = nullptr;
    window->loadRepositories();
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.snapshotRequests.size() == 3; }, 15000));
    EXPECT_EQ(host.repositoryRequests, 1);
    clock.advance(std::chrono::seconds(15));
    EXPECT_EQ(window->pendingSnapshots(), 0);
    EXPECT_EQ(window->message()->text(), "读取改动超时，请点击刷新重试；旧版 Host 需要更新。");
}

// A connection lost while a snapshot was loading says so in the detail area.
TEST_F(FilesConnection, LossWhileASnapshotLoadsIsReported) {
    host.repositoriesReply = {{"repositories", MessagePackValue::fromArray({MessagePackValue::fromMap(
                                                   {{"repository", TestRelayServer::str("app")},
                                                    {"repositoryPath", TestRelayServer::str(root)},
                                                    {"branch", TestRelayServer::str("main")}})})}};
    window->presentChanges("s1", profile);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->pendingSnapshots() == 1 && host.connection(); }, 15000));
    host.connection()->abort();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->connection() == nullptr; }, 15000));
    EXPECT_EQ(window->pendingSnapshots(), 0);
    EXPECT_EQ(window->message()->text(), "无法连接 Host，请检查连接后重新打开。");
}

} // namespace
