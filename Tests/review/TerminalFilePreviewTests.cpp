#include "Support/Printers.h"
#include "Support/Snapshot.h"
#include "Support/WholeText.h"
#include "platform/CodeTextView.h"
#include "platform/QuickLook.h"
#include "review/ChangeCell.h"
#include "review/ChangeTreeModel.h"
#include "review/DiffDocument.h"
#include "review/FileTreeModel.h"
#include "review/ImageComparisonView.h"
#include "review/ReviewFixtures.h"
#include "review/TerminalFilePreview.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <functional>
#include <gtest/gtest.h>

using vl::ChangeNode;
using vl::ChangeTreeModel;
using vl::ReviewFileInfo;
using vl::ReviewRepositoryInfo;
using vl::TerminalFilePreview;
using vl::WorkspaceFileNode;
using vl::test::listing;

namespace {

ReviewFileInfo file(const QString& path, const QString& status, qint64 additions = 1, qint64 deletions = 0) {
    ReviewFileInfo info;
    info.path = path;
    info.status = status;
    info.additions = additions;
    info.deletions = deletions;
    return info;
}

ReviewRepositoryInfo repository(const QString& name, QList<ReviewFileInfo> files = {},
                                QStringList touched = {}) {
    ReviewRepositoryInfo info;
    info.repository = name;
    info.repositoryPath = "/work/" + name;
    info.branch = "main";
    info.files = std::move(files);
    info.changedFileCount = info.files.size();
    for (const ReviewFileInfo& f : info.files) {
        info.additions += f.additions;
        info.deletions += f.deletions;
    }
    info.touched = std::move(touched);
    return info;
}

// Each row under a node as "kind|text|badges".
QStringList rows(const ChangeNode& node) {
    QStringList out;
    for (const auto& child : node.children) {
        QString badges;
        for (const auto& badge : vl::ChangeCell::badges(*child)) {
            badges += badge.text + " ";
        }
        const char* kinds[] = {"repository", "change", "touched", "note"};
        out << QString("%1|%2|%3%4")
                   .arg(kinds[int(child->kind)],
                        child->kind == ChangeNode::Kind::note      ? child->note
                        : child->kind == ChangeNode::Kind::touched ? child->path
                                                                   : child->file.path,
                        badges.trimmed(), child->touched ? "|dot" : "");
    }
    return out;
}

std::string text(const QRect& rect) {
    return QStringLiteral("%1,%2 %3x%4")
        .arg(rect.x())
        .arg(rect.y())
        .arg(rect.width())
        .arg(rect.height())
        .toStdString();
}

} // namespace

TEST(TerminalFilePreview, FreshWindowWaitsForItsConnection) {
    auto window = TerminalFilePreview::make();
    EXPECT_EQ(window->windowTitle(), "文件与改动");
    EXPECT_EQ(window->mode(), TerminalFilePreview::Mode::files);
    EXPECT_EQ(window->treeStatus()->text(), "正在连接…");
    EXPECT_EQ(window->message()->text(), "选择左侧的文件或改动");
    EXPECT_TRUE(window->message()->isVisibleTo(window.get()));
    EXPECT_FALSE(window->findButton()->isVisibleTo(window.get()));
    EXPECT_EQ(window->findButton()->toolTip(), "查找代码 · Ctrl+F");
    window->ready = true;
    window->updateTreeStatus();
    EXPECT_EQ(window->treeStatus()->text(), "正在读取项目目录…");
}

TEST(TerminalFilePreview, ChangesModeStatusLine) {
    auto window = TerminalFilePreview::make();
    window->setMode(TerminalFilePreview::Mode::changes);
    EXPECT_EQ(window->treeStatus()->text(), "");
    window->repositoriesRequest = "r1";
    window->updateTreeStatus();
    EXPECT_EQ(window->treeStatus()->text(), "正在读取改动…");
    window->repositoriesRequest.reset();

    const struct {
        QList<ReviewRepositoryInfo> repositories;
        bool legacy;
        QString status;
    } cases[] = {
        {{repository("clean")}, false, "1 个仓库 · 0 个未提交改动"},
        {{repository("clean")}, true, "1 个仓库 · 0 个未提交改动 · 更新 Host 后可显示其他仓库"},
        {{repository("a", {file("x", "modified"), file("y", "added")}),
          repository("b", {file("z", "deleted")})},
         false,
         "2 个仓库 · 3 个未提交改动"},
        {{repository("a", {file("x", "modified")}, {"x", "w"})},
         false,
         "1 个仓库 · 1 个未提交改动 · 本次对话改了 2 个文件"},
    };
    for (const auto& c : cases) {
        window->legacyHost = c.legacy;
        window->apply(c.repositories);
        EXPECT_EQ(window->treeStatus()->text(), c.status);
    }
}

TEST(TerminalFilePreview, ChangeTreeRows) {
    auto window = TerminalFilePreview::make();
    ReviewFileInfo secret = file(".env", "modified");
    secret.isPrivate = true;
    ReviewFileInfo logo = file("img/logo.png", "added");
    logo.binary = true;
    ReviewRepositoryInfo broken = repository("broken");
    broken.error = "not a git repository";
    ReviewRepositoryInfo many = repository("many", {file("a.c", "modified", 3, 2)});
    many.truncated = true;
    many.touchedTruncated = true;
    window->apply({repository("app", {file("src/a.c", "modified", 4, 2), file("b.c", "deleted", 0, 9)},
                              {"b.c", "docs/done.md"}),
                   broken, repository("clean"), repository("bin", {secret, logo}), many});
    const auto& roots = window->changeModel()->roots();
    ASSERT_EQ(roots.size(), 5u);
    EXPECT_EQ(rows(*roots[0]), (QStringList{"change|src/a.c|+4 \u22122", "change|b.c|\u22129|dot",
                                            "touched|docs/done.md|已提交或无差异"}));
    EXPECT_EQ(rows(*roots[1]), (QStringList{"note|无法读取：当前目录不在 Git 仓库中|"}));
    EXPECT_EQ(rows(*roots[2]), (QStringList{"note|没有未提交的改动|"}));
    EXPECT_EQ(rows(*roots[3]), (QStringList{"change|.env|私密", "change|img/logo.png|图片"}));
    EXPECT_EQ(rows(*roots[4]), (QStringList{"change|a.c|+3 \u22122", "note|改动较多，仅列出前 1 个|",
                                            "note|本次对话改动的文件较多，只列出一部分|"}));
    // Notes are rows the user cannot select.
    const QModelIndex note = window->changeModel()->indexOf(roots[1]->children[0].get());
    EXPECT_FALSE(window->changeModel()->flags(note) & Qt::ItemIsSelectable);
    EXPECT_TRUE(window->changeModel()->flags(window->changeModel()->indexOf(roots[0].get())) &
                Qt::ItemIsSelectable);
    EXPECT_EQ(ChangeNode::repositoryDetail(roots[0]->repository),
              "main · 2 个改动 +4 \u221211 · 本次对话改了 2 个");
    EXPECT_EQ(roots[0]->children[0]->key(), QString("c") + QChar(0) + "/work/app" + QChar(0) + "src/a.c");
    EXPECT_EQ(ChangeTreeModel::toolTip(*roots[0]->children[1]), "b.c · 删除 · 本次对话改过");
}

TEST(TerminalFilePreview, ReviewErrors) {
    auto window = TerminalFilePreview::make();
    const struct {
        QString host;
        QString user;
    } cases[] = {
        {"fatal: not inside a Git repository", "当前目录不在 Git 仓库中"},
        {"fatal: not a git repository (or any parent)", "当前目录不在 Git 仓库中"},
        {"session does not expose a working directory", "这个会话没有提供工作目录"},
        {"Unknown repository: /x", "这个仓库不属于当前对话"},
        {"NOT A GIT REPOSITORY", "NOT A GIT REPOSITORY"},
        {"disk full", "disk full"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(window->reviewError(c.host), c.user) << c.host.toStdString();
    }
}

TEST(TerminalFilePreview, EmptyListShowsItsNoteInTreeAndMessage) {
    auto window = TerminalFilePreview::make();
    window->setMode(TerminalFilePreview::Mode::changes);
    window->apply({}, QStringLiteral("Host 暂不支持"));
    ASSERT_EQ(window->changeModel()->roots().size(), 1u);
    EXPECT_EQ(window->changeModel()->roots()[0]->note, "Host 暂不支持");
    EXPECT_EQ(window->message()->text(), "Host 暂不支持");
    EXPECT_TRUE(window->message()->isVisibleTo(window.get()));
    EXPECT_TRUE(std::holds_alternative<TerminalFilePreview::NoDetail>(window->detail()));
    window->apply({});
    EXPECT_EQ(window->changeModel()->roots()[0]->note, "这次对话还没有涉及任何 Git 仓库");
    EXPECT_EQ(window->message()->text(), "当前会话没有可查看的 Git 仓库，请切到「文件」浏览代码。");
}

TEST(TerminalFilePreview, SelectionSurvivesARebuildByKey) {
    auto window = TerminalFilePreview::make();
    window->setMode(TerminalFilePreview::Mode::changes);
    const QList<ReviewRepositoryInfo> list{
        repository("app", {file("a.c", "modified"), file("b.c", "added")})};
    window->apply(list);
    // The first repository is selected and shown.
    EXPECT_EQ(window->detail(),
              TerminalFilePreview::Detail(TerminalFilePreview::RepositoryDetail{"/work/app"}));

    const ChangeNode* change = window->changeModel()->roots()[0]->children[1].get();
    window->changesOutline()->selectionModel()->setCurrentIndex(window->changeModel()->indexOf(change),
                                                                QItemSelectionModel::ClearAndSelect |
                                                                    QItemSelectionModel::Rows);
    EXPECT_EQ(window->detail(),
              TerminalFilePreview::Detail(TerminalFilePreview::ChangeDetail{"/work/app", "b.c"}));
    const int generation = window->generation();
    const QString key = change->key(); // the node itself goes with the rebuild

    window->apply(list);
    const QModelIndexList selected = window->changesOutline()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(ChangeTreeModel::node(selected[0])->key(), key);
    EXPECT_EQ(window->generation(), generation); // the detail is not loaded again
}

TEST(TerminalFilePreview, ModelsPassTheModelTester) {
    auto window = TerminalFilePreview::make();
    QAbstractItemModelTester changeTester(window->changeModel(),
                                          QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester fileTester(window->fileModel(),
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
    window->apply({repository("app", {file("a.c", "modified")}, {"x"}), repository("clean")});
    window->apply({});
    window->reveal("/w/src/a.c", "/w");
    vl::FileTreeModel* model = window->fileModel();
    WorkspaceFileNode* root = model->root();
    model->setChildren(root, listing(root, {"src/", "README.md"}));
    WorkspaceFileNode* src = (*root->children)[0].get();
    model->setChildren(src, listing(src, {"a.c", "b.c"}));
    model->forget(src);
    model->setChildren(src, {});
    EXPECT_FALSE(model->hasChildren(model->indexOf(src)));
    EXPECT_TRUE(model->hasChildren(model->indexOf((*root->children)[1].get())) == false); // a file
}

TEST(TerminalFilePreview, RevealWalksTheListedTree) {
    auto window = TerminalFilePreview::make();
    window->show();
    vl::FileTreeModel* model = window->fileModel();
    window->reveal("/w/src/lib/a.c", "/w");
    ASSERT_TRUE(model->root());
    EXPECT_EQ(model->root()->name, "w");
    EXPECT_EQ(window->revealPath(), "/w/src/lib/a.c");

    WorkspaceFileNode* root = model->root();
    model->setChildren(root, listing(root, {"src/", "src2/", "README.md"}));
    window->revealSelection();
    WorkspaceFileNode* src = (*root->children)[0].get();
    model->setChildren(src, listing(src, {"lib/"}));
    window->revealSelection();
    WorkspaceFileNode* lib = (*src->children)[0].get();
    model->setChildren(lib, listing(lib, {"a.c", "b.c"}));
    window->revealSelection();
    EXPECT_FALSE(window->revealPath());
    const QModelIndexList selected = window->outline()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(vl::FileTreeModel::node(selected[0])->path, "/w/src/lib/a.c");
    // Selected by the window itself: no detail is loaded for it.
    EXPECT_TRUE(std::holds_alternative<TerminalFilePreview::NoDetail>(window->detail()));

    // A file the listing lacks: the folder is listed once more, then the reveal gives up.
    window->reveal("/w/src/lib/new.c", "/w");
    EXPECT_TRUE(window->refreshedPaths().contains("/w/src/lib"));
    EXPECT_FALSE(lib->children);
    model->setChildren(lib, listing(lib, {"a.c", "b.c"}));
    window->revealSelection();
    EXPECT_TRUE(lib->children);
    EXPECT_TRUE(window->revealPath());

    // A user's click on a file selects its detail.
    window->outline()->selectionModel()->setCurrentIndex(model->indexOf((*lib->children)[1].get()),
                                                         QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(window->detail(),
              TerminalFilePreview::Detail(TerminalFilePreview::FileDetail{"/w/src/lib/b.c", std::nullopt}));

    // Below a root of "/" the walk follows whole components too.
    window->reveal("/etc/hosts", "/");
    root = model->root();
    ASSERT_EQ(root->path, "/");
    model->setChildren(root, listing(root, {"etc/", "etc2/"}));
    window->revealSelection();
    WorkspaceFileNode* etc = (*root->children)[0].get();
    ASSERT_EQ(etc->path, "/etc");
    model->setChildren(etc, listing(etc, {"hosts"}));
    window->revealSelection();
    EXPECT_FALSE(window->revealPath());
    EXPECT_EQ(vl::FileTreeModel::node(window->outline()->selectionModel()->selectedRows().value(0))->path,
              "/etc/hosts");
}

TEST(TerminalFilePreview, DetailViewsAndModes) {
    auto window = TerminalFilePreview::make();
    window->show(window->codeView());
    EXPECT_TRUE(window->codeView()->isVisibleTo(window.get()));
    EXPECT_FALSE(window->message()->isVisibleTo(window.get()));
    EXPECT_TRUE(window->findButton()->isVisibleTo(window.get()));
    window->show(window->imageView());
    EXPECT_FALSE(window->findButton()->isVisibleTo(window.get()));
    EXPECT_TRUE(window->imageView()->isVisibleTo(window.get()));

    window->setDetailModes({"源码", "预览"}, 1);
    EXPECT_TRUE(window->detailControl()->isVisibleTo(window.get()));
    EXPECT_EQ(window->selectedDetailMode(), 1);
    window->setDetailModes({"源码"}, 0);
    EXPECT_FALSE(window->detailControl()->isVisibleTo(window.get()));
    EXPECT_EQ(window->detailModes(), QStringList{"源码"});
}

// Each list of modes replaces every button of the one before, whatever the two lengths; an empty
// list is what clearing the detail for the next selection sets.
TEST(TerminalFilePreview, DetailModesReplaceEveryButtonOfTheListBefore) {
    const QStringList three{"源码", "预览", "十六进制"};
    const struct {
        QStringList before;
        QStringList after;
    } cases[] = {
        {three, {}},
        {three, {"差异", "文件"}},
        {{"差异", "文件"}, three},
    };
    for (const auto& c : cases) {
        auto window = TerminalFilePreview::make();
        window->setDetailModes(c.before, 0);
        if (c.after.isEmpty()) {
            window->clearDetail();
        } else {
            window->setDetailModes(c.after, 0);
        }
        QStringList shown;
        for (const QToolButton* button : window->detailControl()->findChildren<QToolButton*>()) {
            shown << button->text();
        }
        EXPECT_EQ(shown, c.after) << c.before.join(',').toStdString();
    }
}

// The window takes its preferred size where the screen has room for it, never more than the
// screen's available area, and sits in the middle of that area.
TEST(TerminalFilePreview, PlacedInTheMiddleOfTheAskingWindowsScreen) {
    const struct {
        QRect available;
        QRect placed;
    } cases[] = {
        {{0, 0, 1600, 1000}, {210, 120, 1180, 760}},
        {{0, 27, 1366, 714}, {93, 27, 1180, 714}},
        {{1920, 0, 1024, 1000}, {1920, 120, 1024, 760}},
        {{0, 0, 800, 600}, {0, 0, 800, 600}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TerminalFilePreview::placement(c.available, {1180, 760}), c.placed) << text(c.available);
    }

    QWidget terminal;
    terminal.resize(300, 200);
    terminal.show();
    terminal.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&terminal));
    auto window = TerminalFilePreview::make();
    const QRect available = terminal.screen()->availableGeometry();
    EXPECT_TRUE(available.contains(window->geometry()))
        << text(window->geometry()) << " in " << text(available);
    EXPECT_EQ(window->geometry().center(), available.center());
    EXPECT_LE(window->minimumWidth(), available.width());
    EXPECT_LE(window->minimumHeight(), available.height());
}

// At the window's own size a status longer than the sidebar is wide wraps there and is read whole.
TEST(TerminalFilePreview, ALongStatusWrapsInTheSidebarAtTheDefaultSize) {
    auto window = TerminalFilePreview::make();
    window->resize(1180, 760); // as on a screen large enough for it
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->setMode(TerminalFilePreview::Mode::changes);
    window->legacyHost = true;
    window->apply({repository("a", {file("x", "modified")}, {"x", "w"})});
    QApplication::processEvents();
    QLabel* status = window->treeStatus();
    EXPECT_EQ(status->text(),
              "1 个仓库 · 1 个未提交改动 · 本次对话改了 2 个文件 · 更新 Host 后可显示其他仓库");
    EXPECT_GT(status->fontMetrics().horizontalAdvance(status->text()), status->width())
        << "longer than a line";
    EXPECT_TRUE(vltest::showsWholeText(*status)) << status->width() << "×" << status->height();
    vltest::saveSnapshot(*window, "files-window-long-status");
}
