#include "Support/Snapshot.h"
#include "Support/TestImages.h"
#include "platform/CodeTextView.h"
#include "review/ChangeNode.h"
#include "review/ChangeTreeModel.h"
#include "review/DiffDocument.h"
#include "review/FileTreeModel.h"
#include "review/ImageComparisonView.h"
#include "review/ReviewFixtures.h"
#include "review/TerminalFilePreview.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

using vl::ReviewFileInfo;
using vl::ReviewHunkInfo;
using vl::ReviewLineInfo;
using vl::ReviewRepositoryInfo;
using vl::ReviewSnapshotInfo;
using vl::TerminalFilePreview;
using vl::test::darkPalette;
using vl::test::diffLine;

namespace {

ReviewFileInfo changed() {
    ReviewFileInfo file;
    file.path = "src/server/router.ts";
    file.status = "modified";
    file.additions = 3;
    file.deletions = 1;
    ReviewHunkInfo hunk;
    hunk.header = "@@ -40,6 +40,8 @@ export function route(request: Request) {";
    hunk.lines = {diffLine("context", 40, 40, "  const path = request.url;"),
                  diffLine("delete", 41, std::nullopt, "  if (path === '/') return home();"),
                  diffLine("add", std::nullopt, 41, "  if (path === '/' || path === '') {"),
                  diffLine("add", std::nullopt, 42, "    return home(request);"),
                  diffLine("add", std::nullopt, 43, "  }"),
                  diffLine("context", 42, 44, "  return notFound(); // 404")};
    file.hunks = {hunk};
    return file;
}

QList<ReviewRepositoryInfo> threeRepositories() {
    ReviewRepositoryInfo clean;
    clean.repository = "docs";
    clean.repositoryPath = "/home/me/docs";
    clean.branch = "main";
    ReviewRepositoryInfo broken;
    broken.repository = "legacy-tools";
    broken.repositoryPath = "/home/me/legacy-tools";
    broken.branch = "master";
    broken.error = "fatal: not a git repository";
    ReviewRepositoryInfo app;
    app.repository = "web-app";
    app.repositoryPath = "/home/me/web-app";
    app.branch = "feature/login";
    app.current = true;
    ReviewFileInfo logo;
    logo.path = "public/logo.png";
    logo.status = "added";
    logo.binary = true;
    ReviewFileInfo removed;
    removed.path = "src/old/session.ts";
    removed.status = "deleted";
    removed.deletions = 58;
    app.files = {changed(), logo, removed};
    app.changedFileCount = 3;
    app.additions = 3;
    app.deletions = 59;
    app.touched = {"src/server/router.ts", "README.md"};
    return {clean, broken, app};
}

void render(QWidget& widget, const QString& name) {
    vltest::saveSnapshot(widget, name);
}

QByteArray pngIcon() {
    QImage image(48, 48, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x2f, 0x80, 0xed));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(4, 4, 40, 40);
    painter.end();
    return vl::test::encodedImage(image, "PNG");
}

} // namespace

TEST(FilesWindowScreenshots, RepositoriesOverviewDiffAndImages) {
    for (const bool dark : {false, true}) {
        auto window = TerminalFilePreview::make();
        if (dark) {
            window->setPalette(darkPalette());
        }
        window->resize(1180, 760);
        window->QWidget::show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->setMode(TerminalFilePreview::Mode::changes);
        const QList<ReviewRepositoryInfo> repositories = threeRepositories();
        window->apply(repositories);

        ReviewSnapshotInfo snapshot;
        snapshot.repository = "web-app";
        snapshot.branch = "feature/login";
        snapshot.files = repositories[2].files;
        snapshot.changedFileCount = 3;
        snapshot.additions = 3;
        snapshot.deletions = 59;
        window->label()->setText("web-app · /home/me/web-app");
        window->codeView()->show(vl::DiffDocument::repository(snapshot, {"src/server/router.ts"}, "web-app"));
        window->show(window->codeView());
        // The overview is put in place by hand here; a snapshot reply would have ended the busy bar.
        window->progress()->hide();
        QApplication::processEvents();
        const QString suffix = dark ? "-dark" : "-light";
        render(*window, "files-overview" + suffix);

        window->label()->setText("src/server/router.ts");
        window->codeView()->show(vl::DiffDocument::file(changed(), true));
        window->setDetailModes({"差异", "文件"}, 0);
        QApplication::processEvents();
        render(*window, "files-diff" + suffix);

        window->label()->setText("public/logo.png");
        window->imageView()->show({{"修改前 · 已提交", "public/logo.png", std::nullopt, std::nullopt},
                                   {"修改后 · 工作区", "public/logo.png", pngIcon(), std::nullopt}});
        window->show(window->imageView());
        window->setDetailModes({}, 0);
        QApplication::processEvents();
        render(*window, "files-image" + suffix);
    }
}

// The file tree's rows are as high as the change tree's, in the window at its default size.
TEST(FilesWindowScreenshots, FileTreeRowsMatchTheChangeTree) {
    auto window = TerminalFilePreview::make();
    window->QWidget::show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->apply(threeRepositories());
    const QModelIndex change =
        window->changeModel()->indexOf(window->changeModel()->roots()[2]->children[0].get());
    const int changeRow = window->changesOutline()->visualRect(change).height();
    EXPECT_EQ(changeRow, 26);

    vl::FileTreeModel* model = window->fileModel();
    window->reveal("/home/me/web-app/src/server/router.ts", "/home/me/web-app");
    const auto list = [&](vl::WorkspaceFileNode* folder, const QStringList& names) {
        model->setChildren(folder, vl::test::listing(folder, names));
        window->revealSelection();
    };
    vl::WorkspaceFileNode* root = model->root();
    list(root, {"public/", "src/", "README.md", "package.json", "tsconfig.json"});
    vl::WorkspaceFileNode* src = (*root->children)[1].get();
    list(src, {"old/", "server/", "main.ts"});
    list((*src->children)[1].get(), {"router.ts", "session.ts"});
    ASSERT_FALSE(window->revealPath());
    QApplication::processEvents();

    for (const vl::WorkspaceFileNode* node : {root, src, (*root->children)[2].get()}) {
        EXPECT_EQ(window->outline()->visualRect(model->indexOf(node)).height(), changeRow)
            << node->path.toStdString();
    }
    render(*window, "files-tree");
}
