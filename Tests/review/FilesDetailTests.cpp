// The files window's detail pane against a Host serving a real git repository: files read in
// checked chunks and shown as code, preview or hex dump; changes as diffs, whole files and image
// comparisons; and the time rules, on a clock the test moves.
#include "Support/EncodedText.h"
#include "Support/ManualDelayClock.h"
#include "Support/QtPrinters.h"
#include "Support/SampleRepository.h"
#include "Support/Snapshot.h"
#include "Support/TestRelayServer.h"
#include "Support/TestWorkspaceHost.h"
#include "platform/CodeSurface.h"
#include "platform/CodeTextView.h"
#include "platform/QuickLook.h"
#include "review/ChangeTreeModel.h"
#include "review/DiffDocument.h"
#include "review/FilePreviewContent.h"
#include "review/FileTreeModel.h"
#include "review/ImageColumn.h"
#include "review/ImageComparisonView.h"
#include "review/TerminalFilePreview.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>
#include <QTreeView>
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

using vl::MessagePackValue;
using vl::TerminalFilePreview;
using vltest::SampleRepository;
using vltest::TestRelayServer;
using vltest::TestWorkspaceHost;
using Map = MessagePackValue::Map;
using namespace std::chrono_literals;

namespace {

constexpr int wait = 60000;

mode_t permissions(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777;
}

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class FilesDetail : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(repo.isValid()) << repo.errorText().toStdString();
        ASSERT_TRUE(server.isListening()) << server.errorText().toStdString();
        window->setDelayClock(clock);
        window->resize(1180, 760);
    }

    // Binds the window to the session and waits until its connection is ready.
    void connect() {
        window->bind("s1", profile);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->ready; }, wait));
    }
    bool visible(QWidget* view) const { return view->isVisibleTo(window.get()); }
    // The detail has settled: nothing read any more and the busy bar gone.
    bool settled() const {
        return window->pendingDownloads() == 0 && !window->progress()->isVisibleTo(window.get());
    }
    bool waitSettled() {
        return QTest::qWaitFor([&] { return settled(); }, wait);
    }
    bool waitFor(QWidget* view) {
        return QTest::qWaitFor([&] { return settled() && visible(view); }, wait);
    }
    QString shownText() const { return window->codeView()->textView()->text(); }
    // The request fields of the file reads so far, for one key.
    QStringList readsOf(const QString& key) const {
        QStringList out;
        for (const Map& request : host.fileReadRequests) {
            const MessagePackValue value = request.value(key);
            out << (value.asString()   ? *value.asString()
                    : value.intValue() ? QString::number(*value.intValue())
                                       : QStringLiteral("-"));
        }
        return out;
    }
    void chooseSegment(const QString& title) {
        const int index = int(window->detailModes().indexOf(title));
        ASSERT_GE(index, 0) << title.toStdString();
        window->chooseDetailMode(index);
    }
    QStringList columnTitles() const {
        QStringList out;
        for (vl::ImageColumn* column : window->imageView()->columns()) {
            out << column->title();
        }
        return out;
    }

    SampleRepository repo;
    TestRelayServer server;
    vl::ConnectionSettings profile = server.profile(vl::ConnectionMode::direct);
    TestWorkspaceHost host{server, repo.root(), "s1"};
    vltest::ManualDelayClock clock;
    std::unique_ptr<TerminalFilePreview> window = TerminalFilePreview::make();
};

// A terminal link opens the C file at its line; the file is revealed in the tree that was listed on
// the way.
TEST_F(FilesDetail, ATerminalLinkOpensTheFileAtItsLine) {
    window->openFile(repo.filePath(SampleRepository::cFile), 120, "s1", profile);
    EXPECT_EQ(window->mode(), TerminalFilePreview::Mode::files);
    EXPECT_EQ(window->label()->text(), "正在读取 main.c…");
    EXPECT_TRUE(visible(window->progress()));
    ASSERT_TRUE(waitFor(window->codeView()));
    EXPECT_EQ(window->label()->text(), repo.filePath(SampleRepository::cFile) + " · C");
    EXPECT_EQ(window->detailModes(), QStringList{"源码"});
    EXPECT_FALSE(visible(window->detailControl()));
    EXPECT_TRUE(visible(window->findButton()));
    EXPECT_EQ(shownText(), QString::fromUtf8(SampleRepository::cFileText()).chopped(1));
    EXPECT_EQ(window->codeView()->backgroundAt(119), vl::CodeTextView::revealColor());
    const auto [start, length] = window->codeView()->paragraphRange(119);
    EXPECT_EQ(shownText().mid(start, length), "int line_120 = 120;");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QModelIndexList rows = window->outline()->selectionModel()->selectedRows();
            const vl::WorkspaceFileNode* node =
                rows.isEmpty() ? nullptr : vl::FileTreeModel::node(rows.first());
            return node && node->path == repo.filePath(SampleRepository::cFile);
        },
        wait));
    window->QWidget::show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    vltest::saveSnapshot(*window, "files-code-focus-line");

    // The same file at another line is read again and focuses the new line; at the same line nothing.
    const qsizetype reads = host.fileReadRequests.size();
    window->select(TerminalFilePreview::FileDetail{repo.filePath(SampleRepository::cFile), 120});
    EXPECT_EQ(host.fileReadRequests.size(), reads);
    window->select(TerminalFilePreview::FileDetail{repo.filePath(SampleRepository::cFile), 3});
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.fileReadRequests.size() == reads + 1; }, wait));
    ASSERT_TRUE(waitFor(window->codeView()));
    EXPECT_EQ(window->codeView()->backgroundAt(2), vl::CodeTextView::revealColor());
}

// A screen reader walking the window finds the opened file's text, with the caret on the line the
// link named, and follows the caret that keys move.
TEST_F(FilesDetail, AScreenReaderReadsTheOpenedFile) {
    window->openFile(repo.filePath(SampleRepository::cFile), 120, "s1", profile);
    ASSERT_TRUE(waitFor(window->codeView()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->revealPath(); }, wait));
    window->QWidget::show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    const std::function<QAccessibleInterface*(QAccessibleInterface*)> find =
        [&](QAccessibleInterface* node) -> QAccessibleInterface* {
        if (!node || node->state().invisible) {
            return nullptr;
        }
        if (node->textInterface() && node->text(QAccessible::Name) == "文件内容") {
            return node;
        }
        for (int i = 0; i < node->childCount(); ++i) {
            if (QAccessibleInterface* found = find(node->child(i))) {
                return found;
            }
        }
        return nullptr;
    };
    QAccessibleInterface* code = find(QAccessible::queryAccessibleInterface(window.get()));
    ASSERT_TRUE(code);
    QAccessibleTextInterface* reader = code->textInterface();
    EXPECT_EQ(code->object(), window->codeView()->textView());
    EXPECT_EQ(reader->characterCount(), shownText().size());
    const auto caretLine = [&] {
        int start = 0;
        int end = 0;
        return reader->textAtOffset(reader->cursorPosition(), QAccessible::LineBoundary, &start, &end);
    };
    EXPECT_EQ(caretLine(), "int line_120 = 120;\n");
    QTest::keyClick(window->codeView()->textView(), Qt::Key_Down);
    EXPECT_EQ(caretLine(), "int line_121 = 121;\n");
    vltest::saveSnapshot(*window, "files-code-screen-reader");
}

// Each kind of file gets the ways of showing it, best first; a preview copy lives in a private
// folder, is written once per detail and goes with the detail.
TEST_F(FilesDetail, FilesAreShownAsCodePreviewOrHex) {
    connect();
    window->QWidget::show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    window->select(TerminalFilePreview::FileDetail{repo.filePath(SampleRepository::htmlFile), std::nullopt});
    ASSERT_TRUE(waitFor(window->codeView()));
    EXPECT_EQ(window->detailModes(), QStringList({"源码", "预览"}));
    EXPECT_TRUE(visible(window->detailControl()));
    EXPECT_FALSE(window->previewDirectory());
    chooseSegment("预览");
    ASSERT_TRUE(visible(window->preview()));
    EXPECT_FALSE(visible(window->findButton()));
    ASSERT_TRUE(window->previewDirectory());
    const QString folder = *window->previewDirectory();
    EXPECT_EQ(QFileInfo(folder).absolutePath(), QDir(QDir::tempPath()).absolutePath());
    EXPECT_TRUE(QFileInfo(folder).fileName().startsWith("VantraLoom-Preview-"));
    EXPECT_EQ(permissions(folder), 0700u);
    const QString copy = folder + "/index.html";
    EXPECT_EQ(window->preview()->path(), copy);
    EXPECT_EQ(permissions(copy), 0600u);
    EXPECT_EQ(contents(copy), contents(repo.filePath(SampleRepository::htmlFile)));
    EXPECT_EQ(window->preview()->kind(), "html");
    vltest::saveSnapshot(*window, "files-html-preview");
    // Back to the source and to the preview again: the copy is the one already written.
    {
        QFile marked(copy);
        ASSERT_TRUE(marked.open(QIODevice::Append));
        marked.write("<!-- kept -->");
    }
    chooseSegment("源码");
    EXPECT_TRUE(visible(window->codeView()));
    chooseSegment("预览");
    EXPECT_TRUE(contents(copy).endsWith("<!-- kept -->"));

    // A picture has nothing to choose between and no suffix; the folder of the page before is gone.
    window->select(
        TerminalFilePreview::FileDetail{repo.filePath(SampleRepository::modifiedImage), std::nullopt});
    EXPECT_FALSE(QFileInfo::exists(folder));
    ASSERT_TRUE(waitFor(window->preview()));
    EXPECT_EQ(window->detailModes(), QStringList{"预览"});
    EXPECT_FALSE(visible(window->detailControl()));
    EXPECT_EQ(window->label()->text(), repo.filePath(SampleRepository::modifiedImage));
    EXPECT_EQ(window->preview()->kind(), "image");

    // Bytes that are no text start as a hex dump without line numbers.
    window->select(
        TerminalFilePreview::FileDetail{repo.filePath(SampleRepository::binaryFile), std::nullopt});
    ASSERT_TRUE(waitFor(window->codeView()));
    EXPECT_EQ(window->detailModes(), QStringList({"十六进制", "预览"}));
    EXPECT_EQ(window->label()->text(),
              repo.filePath(SampleRepository::binaryFile) + " · 二进制文件，显示原始字节");
    EXPECT_TRUE(shownText().startsWith(
        "00000000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f   ................"))
        << shownText().left(100).toStdString();
    EXPECT_EQ(window->codeView()->labels(), QStringList());
    vltest::saveSnapshot(*window, "files-hex-dump");

    // A file of many chunks is read in order, each request carrying the version of the first.
    window->select(TerminalFilePreview::FileDetail{repo.filePath(SampleRepository::largeFile), std::nullopt});
    ASSERT_TRUE(waitFor(window->codeView()));
    EXPECT_EQ(window->previewData(), contents(repo.filePath(SampleRepository::largeFile)));
    const QStringList offsets = readsOf("offset").mid(readsOf("offset").lastIndexOf("0"));
    ASSERT_EQ(offsets.size(), 10) << offsets.join(",").toStdString();
    EXPECT_EQ(offsets[1], "131072");
    EXPECT_EQ(offsets[9], QString::number(9 * 131072));
    const QStringList versions = readsOf("version").mid(readsOf("offset").lastIndexOf("0"));
    EXPECT_EQ(versions[0], "-");
    EXPECT_EQ(versions[1].size(), 64);
    EXPECT_EQ(versions.count(versions[1]), 9);

    // An empty file arrives as one final chunk and is shown as an empty text.
    QFile empty(repo.filePath("empty.txt"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    window->select(TerminalFilePreview::FileDetail{repo.filePath("empty.txt"), std::nullopt});
    ASSERT_TRUE(waitFor(window->codeView()));
    EXPECT_EQ(window->previewData(), QByteArray());
    EXPECT_EQ(shownText(), "");

    // Closing the window, and quitting, take the preview folder with them.
    window->select(TerminalFilePreview::FileDetail{repo.filePath(SampleRepository::htmlFile), std::nullopt});
    ASSERT_TRUE(waitFor(window->codeView()));
    chooseSegment("预览");
    ASSERT_TRUE(window->previewDirectory());
    const QString second = *window->previewDirectory();
    window->close();
    EXPECT_FALSE(QFileInfo::exists(second));
    connect();
    window->select(TerminalFilePreview::FileDetail{repo.filePath(SampleRepository::htmlFile), std::nullopt});
    ASSERT_TRUE(waitFor(window->codeView()));
    chooseSegment("预览");
    ASSERT_TRUE(window->previewDirectory());
    const QString third = *window->previewDirectory();
    QMetaObject::invokeMethod(qApp, "aboutToQuit");
    EXPECT_FALSE(QFileInfo::exists(third));
}

// The root comes from a finished read when the listing of "." is late; the late listing is then
// dropped rather than replacing the tree.
TEST_F(FilesDetail, ALateRootListingIsIgnoredOnceTheRootExists) {
    host.answersListings = false;
    window->openFile(repo.filePath(SampleRepository::cFile), std::nullopt, "s1", profile);
    ASSERT_TRUE(waitFor(window->codeView()));
    ASSERT_NE(window->fileModel()->root(), nullptr);
    const vl::WorkspaceFileNode* root = window->fileModel()->root();
    EXPECT_EQ(root->path, repo.root());
    const auto listings = host.connection()->controls("session_directory_list");
    ASSERT_FALSE(listings.isEmpty());
    ASSERT_EQ(listings.first().value("path"), TestRelayServer::str("."));
    host.connection()->sendControl({{"t", TestRelayServer::str("session_directory_result")},
                                    {"requestId", listings.first().value("requestId")},
                                    {"sessionId", TestRelayServer::str("s1")},
                                    {"path", TestRelayServer::str("/somewhere/else")},
                                    {"entries", MessagePackValue::fromArray({})}});
    QTest::qWait(200);
    EXPECT_EQ(window->fileModel()->root(), root);
    EXPECT_EQ(window->fileModel()->root()->path, repo.root());
}

// A read under another root replaces the file tree; a listing still in flight for a folder of the
// old tree finds nothing to fill when its answer comes.
TEST_F(FilesDetail, AReadUnderAnotherRootDropsListingsOfTheOldTree) {
    connect();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->fileModel()->root() != nullptr && window->pendingListings() == 0; }, wait));
    vl::WorkspaceFileNode* src = nullptr;
    for (const auto& child : *window->fileModel()->root()->children) {
        if (child->name == "src") {
            src = child.get();
        }
    }
    ASSERT_NE(src, nullptr);
    const QString srcPath = src->path;
    host.answersListings = false;
    window->loadChildren(src);
    ASSERT_EQ(window->pendingListings(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.lastListedPath() == srcPath; }, wait));
    const MessagePackValue heldID =
        host.connection()->controls("session_directory_list").last().value("requestId");
    host.alterChunk = [](Map& reply) {
        reply.insert("rootPath", TestRelayServer::str("/elsewhere"));
        reply.insert("path", TestRelayServer::str("/elsewhere/main.c"));
    };
    window->select(TerminalFilePreview::FileDetail{repo.filePath(SampleRepository::cFile), std::nullopt});
    ASSERT_TRUE(waitFor(window->codeView()));
    EXPECT_EQ(window->fileModel()->root()->path, "/elsewhere");
    // The new root is being listed; the folder of the old tree is not.
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.lastListedPath() == "/elsewhere"; }, wait));
    EXPECT_EQ(window->pendingListings(), 1);
    host.connection()->sendControl({{"t", TestRelayServer::str("session_directory_result")},
                                    {"requestId", heldID},
                                    {"sessionId", TestRelayServer::str("s1")},
                                    {"path", TestRelayServer::str(srcPath)},
                                    {"entries", MessagePackValue::fromArray({})}});
    QTest::qWait(200);
    EXPECT_EQ(window->fileModel()->root()->path, "/elsewhere");
}

// A window that goes away takes its preview folder with it.
TEST_F(FilesDetail, ThePreviewFolderGoesWithTheWindow) {
    connect();
    window->select(TerminalFilePreview::FileDetail{repo.filePath(SampleRepository::htmlFile), std::nullopt});
    ASSERT_TRUE(waitFor(window->codeView()));
    window->chooseDetailMode(1);
    ASSERT_TRUE(window->previewDirectory());
    const QString folder = *window->previewDirectory();
    ASSERT_TRUE(QFileInfo::exists(folder));
    window.reset();
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// A text over four million characters is cut, and says so.
TEST_F(FilesDetail, ALongTextIsCutAndSaysSo) {
    connect();
    QFile file(repo.filePath("long.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4'100'000, 'x'));
    file.close();
    window->select(TerminalFilePreview::FileDetail{repo.filePath("long.txt"), std::nullopt});
    ASSERT_TRUE(waitFor(window->codeView()));
    EXPECT_TRUE(window->label()->text().endsWith(" · 文件较大，仅显示前 4 MB"))
        << window->label()->text().toStdString();
    // Showing the code again does not say it twice.
    window->chooseDetailMode(0);
    EXPECT_EQ(window->label()->text().count("文件较大"), 1);
}

// Text files are shown as the text they hold: a log cut inside its last character (the cut is one
// replacement character) and short Big5 and Shift_JIS strings, not a hex dump or Western signs.
TEST_F(FilesDetail, TextFilesAreShownAsWritten) {
    connect();
    const QString config = QStringLiteral("// 配置文件读取模块\nint x = 0; // 注释");
    const QString cut = QString(QChar(QChar::ReplacementCharacter));
    const struct {
        QString name;
        QByteArray bytes;
        QString text;
    } cases[] = {
        {"agent.log", config.toUtf8() + QStringLiteral("中").toUtf8().first(1), config + cut},
        {"head.txt", QStringLiteral("Café crème, déjà vu ").toUtf8() + QStringLiteral("…").toUtf8().first(2),
         QStringLiteral("Café crème, déjà vu ") + cut},
        {"zh_TW.txt", QByteArray("URL\xA1\x47%s"), QStringLiteral("URL：%s")},
        {"ja.txt", QByteArray("\x89\x45 Alt"), QStringLiteral("右 Alt")},
    };
    for (const auto& c : cases) {
        QFile file(repo.filePath(c.name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.bytes);
        file.close();
        window->select(TerminalFilePreview::FileDetail{repo.filePath(c.name), std::nullopt});
        ASSERT_TRUE(waitFor(window->codeView()));
        EXPECT_EQ(window->detailModes(), QStringList{"源码"}) << c.name.toStdString();
        EXPECT_EQ(window->label()->text(), repo.filePath(c.name));
        EXPECT_EQ(shownText(), c.text) << c.name.toStdString();
    }
    window->QWidget::show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->select(TerminalFilePreview::FileDetail{repo.filePath("agent.log"), std::nullopt});
    ASSERT_TRUE(waitFor(window->codeView()));
    vltest::saveSnapshot(*window, "files-cut-utf8-log");
}

// The preview reads a page in the charset it declares, else as the code view reads it, and a text
// file always as the code view reads it: the preview and the source agree.
TEST_F(FilesDetail, ThePreviewReadsTextAsTheCodeViewDoes) {
    connect();
    window->QWidget::show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    const auto open = [&](const QString& name, const QByteArray& bytes) {
        QFile file(repo.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        window->select(TerminalFilePreview::FileDetail{repo.filePath(name), std::nullopt});
        ASSERT_TRUE(waitFor(window->codeView()));
    };
    const auto page = [&] {
        auto* browser = window->preview()->findChild<QTextBrowser*>();
        return browser ? browser->toPlainText().trimmed() : QString();
    };

    // A Latin-1 page that says so.
    const QString latin = QStringLiteral("Copyright © 2008, 25°C, £100");
    open("latin1.html", "<html><head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; "
                        "charset=iso-8859-1\">\n</head><body><p>" +
                            vltest::encoded("ISO-8859-1", latin) + "</p></body></html>\n");
    EXPECT_EQ(window->detailModes(), QStringList({"源码", "预览"}));
    EXPECT_TRUE(shownText().contains(latin)) << shownText().toStdString();
    chooseSegment("预览");
    ASSERT_TRUE(visible(window->preview()));
    EXPECT_EQ(window->preview()->kind(), "html");
    EXPECT_EQ(page(), latin);
    vltest::saveSnapshot(*window, "files-latin1-page-preview");

    // A GBK page that declares nothing.
    const QString chinese = QStringLiteral("配置文件读取模块：如果文件不存在，返回默认值。");
    open("gbk.htm", "<html><body><p>" + vltest::encoded("GB18030", chinese) + "</p></body></html>\n");
    EXPECT_TRUE(shownText().contains(chinese)) << shownText().toStdString();
    chooseSegment("预览");
    ASSERT_TRUE(visible(window->preview()));
    EXPECT_EQ(page(), chinese);

    // A GBK text file, in the preview as the window shows a file there.
    const QString notes = QStringLiteral("// 配置文件读取模块\n// 如果文件不存在，返回默认值\nint x = 0;");
    open("notes.txt", vltest::encoded("GB18030", notes));
    EXPECT_EQ(shownText(), notes);
    ASSERT_TRUE(window->previewData());
    const QByteArray data = *window->previewData();
    window->render(vl::FilePreviewContent::classify("notes.txt", data), data,
                   vl::FilePreviewContent::Mode::quickLook);
    ASSERT_TRUE(visible(window->preview()));
    EXPECT_EQ(window->preview()->kind(), "text");
    auto* text = window->preview()->findChild<QPlainTextEdit*>();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->toPlainText(), notes);
    vltest::saveSnapshot(*window, "files-gbk-text-preview");
}

// The label counts whole KiB while a file arrives, on a determinate bar.
TEST_F(FilesDetail, ProgressCountsWholeKilobytes) {
    connect();
    int chunks = 0;
    host.alterChunk = [&](Map&) { host.silent = ++chunks == 2; };
    window->select(TerminalFilePreview::FileDetail{repo.filePath(SampleRepository::largeFile), std::nullopt});
    // The window asks for the third chunk once it has the second.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->label()->text().contains(" KB") && host.fileReadRequests.size() == 3; }, wait));
    EXPECT_EQ(window->label()->text(), "正在读取 large.txt · 128 / 1171 KB");
    EXPECT_EQ(window->progress()->maximum(), SampleRepository::largeFileSize);
    EXPECT_EQ(window->progress()->value(), 131072);
    // The second chunk came at once; its count is drawn a moment later.
    clock.advance(50ms);
    EXPECT_EQ(window->label()->text(), "正在读取 large.txt · 256 / 1171 KB");
    EXPECT_EQ(window->progress()->value(), 2 * 131072);
    // The next chunk never comes: the read ends after 15 s, not before.
    clock.advance(13950ms);
    EXPECT_EQ(window->pendingDownloads(), 1);
    clock.advance(1s);
    EXPECT_EQ(window->pendingDownloads(), 0);
    EXPECT_EQ(window->message()->text(), "读取超时，请确认 Host 已支持文件预览，然后重试。");
    EXPECT_EQ(window->label()->text(), window->message()->text());
    EXPECT_TRUE(visible(window->message()));
}

// Every chunk is checked against what came before; a read that fails a check stops asking.
TEST_F(FilesDetail, ChunksThatBreakTheRulesEndTheRead) {
    const QString checkFailed = "文件传输校验失败，请重新打开。";
    struct Case {
        const char* name;
        std::function<void(Map&, int chunk)> alter;
        bool changeBetweenChunks;
        QString path;
        QString text;
        int requests;
    };
    const Case cases[] = {
        {"a chunk repeated",
         [](Map& m, int n) {
             if (n == 2) {
                 m.insert("offset", TestRelayServer::integer(0));
             }
         },
         false, SampleRepository::largeFile, checkFailed, 2},
        {"the size changes",
         [](Map& m, int n) {
             if (n == 2) {
                 m.insert("size", TestRelayServer::integer(SampleRepository::largeFileSize + 1));
             }
         },
         false, SampleRepository::largeFile, checkFailed, 2},
        {"the version changes",
         [](Map& m, int n) {
             if (n == 2) {
                 m.insert("version", TestRelayServer::str("another"));
             }
         },
         false, SampleRepository::largeFile, checkFailed, 2},
        {"the file changes between chunks", nullptr, true, SampleRepository::largeFile, checkFailed, 2},
        {"a name that walks", [](Map& m, int) { m.insert("name", TestRelayServer::str("../main.c")); }, false,
         SampleRepository::cFile, checkFailed, 1},
        {"a Host error", nullptr, false, "../outside.txt",
         "这个文件不在当前会话的工作目录或对话涉及的仓库中。", 1},
    };
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int chunks = 0;
        host.alterChunk = [&](Map& reply) {
            if (c.alter) {
                c.alter(reply, ++chunks);
            }
        };
        host.changeBetweenChunks = c.changeBetweenChunks;
        const qsizetype before = host.fileReadRequests.size();
        window->select(TerminalFilePreview::FileDetail{c.path, std::nullopt});
        ASSERT_TRUE(QTest::qWaitFor([&] { return settled() && visible(window->message()); }, wait));
        EXPECT_EQ(window->message()->text(), c.text);
        EXPECT_EQ(host.fileReadRequests.size() - before, c.requests);
        window->select(TerminalFilePreview::NoDetail{});
    }
}

// Choosing another file drops the read in flight; its late chunks find nothing to fill.
TEST_F(FilesDetail, ChunksOfAnEarlierDetailAreDropped) {
    connect();
    host.silent = true;
    window->select(TerminalFilePreview::FileDetail{repo.filePath(SampleRepository::largeFile), std::nullopt});
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.fileReadRequests.size() == 1; }, wait));
    const QString oldID = *host.fileReadRequests[0].value("requestId").asString();
    host.silent = false;
    window->select(TerminalFilePreview::FileDetail{repo.filePath(SampleRepository::cFile), std::nullopt});
    ASSERT_TRUE(waitFor(window->codeView()));
    const QString shown = shownText();
    const qsizetype reads = host.fileReadRequests.size();
    ASSERT_TRUE(host.pushFile(repo.filePath(SampleRepository::largeFile), oldID));
    QTest::qWait(200);
    EXPECT_EQ(shownText(), shown);
    EXPECT_EQ(host.fileReadRequests.size(), reads);
    EXPECT_EQ(window->label()->text(), repo.filePath(SampleRepository::cFile) + " · C");
}

// An older Host answers a read it does not know with a bare error; a connection lost while reading
// says so, one lost while idle leaves the detail alone.
TEST_F(FilesDetail, OlderHostsAndLostConnections) {
    connect();
    host.legacy = true;
    window->select(TerminalFilePreview::FileDetail{repo.filePath(SampleRepository::cFile), std::nullopt});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->message()->text() == "Host 暂不支持文件预览，请更新 Host 后重试。"; }, wait));
    EXPECT_TRUE(visible(window->message()));
    EXPECT_EQ(window->pendingDownloads(), 1);
    clock.advance(15s);
    EXPECT_EQ(window->pendingDownloads(), 0);
    EXPECT_EQ(window->message()->text(), "读取超时，请确认 Host 已支持文件预览，然后重试。");

    // The same file again is no new detail; the refresh button asks anew.
    host.legacy = false;
    window->refreshCurrent();
    ASSERT_TRUE(waitFor(window->codeView()));
    host.connection()->abort();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->connection() == nullptr; }, wait));
    EXPECT_TRUE(visible(window->codeView()));
    EXPECT_EQ(window->treeStatus()->text(), "Host 已断开，请重新打开。");

    window->refreshCurrent();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->ready; }, wait));
    ASSERT_TRUE(waitFor(window->codeView()));
    host.silent = true;
    window->select(TerminalFilePreview::FileDetail{repo.filePath(SampleRepository::htmlFile), std::nullopt});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->pendingDownloads() == 1 && host.connection(); }, wait));
    QTest::qWait(50);
    host.connection()->abort();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->connection() == nullptr; }, wait));
    EXPECT_EQ(window->pendingDownloads(), 0);
    EXPECT_EQ(window->message()->text(), "无法连接 Host，请检查连接后重新打开。");
}

// The changes sidebar from git: the overview of the repository, a change's diff and its whole file,
// a deleted file from the last commit, and links from the overview into the tree.
TEST_F(FilesDetail, ChangesFromGit) {
    host.touched = {SampleRepository::editedText};
    window->presentChanges("s1", profile);
    window->QWidget::show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return settled() && window->pendingSnapshots() == 0 && visible(window->codeView()) &&
                   !window->repositories.isEmpty();
        },
        wait));
    const QString root = repo.root();
    EXPECT_EQ(window->label()->text(), QFileInfo(root).fileName() + " · " + root);
    EXPECT_TRUE(shownText().contains(SampleRepository::editedText));
    vltest::saveSnapshot(*window, "files-changes-overview");

    // A link in the overview selects the change's row, which shows its diff.
    window->openLink(vl::DiffDocument::link(SampleRepository::editedText));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->changeFile().has_value() && settled(); }, wait));
    EXPECT_EQ(window->detail(), TerminalFilePreview::Detail(
                                    TerminalFilePreview::ChangeDetail{root, SampleRepository::editedText}));
    EXPECT_EQ(window->label()->text(), vl::DiffDocument::statusTitle("modified") + " · README.md");
    EXPECT_EQ(window->detailModes(), QStringList({"差异", "文件"}));
    ASSERT_FALSE(host.snapshotRequests.isEmpty());
    EXPECT_EQ(host.snapshotRequests.last().value("path"), TestRelayServer::str(SampleRepository::editedText));
    EXPECT_EQ(host.snapshotRequests.last().value("repository"), TestRelayServer::str(root));
    const QString diff = shownText();
    vltest::saveSnapshot(*window, "files-change-diff");

    chooseSegment("文件");
    ASSERT_TRUE(waitFor(window->codeView()));
    EXPECT_EQ(shownText(), QString::fromUtf8(SampleRepository::editedTextNow()).chopped(1));
    EXPECT_EQ(readsOf("path").last(), root + "/" + SampleRepository::editedText);
    EXPECT_EQ(readsOf("revision").last(), "-");
    chooseSegment("差异");
    EXPECT_EQ(shownText(), diff);

    // A deleted file is read at the last commit.
    window->select(TerminalFilePreview::ChangeDetail{root, SampleRepository::deletedFile});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->changeFile().has_value() && settled(); }, wait));
    chooseSegment("文件");
    ASSERT_TRUE(waitFor(window->codeView()));
    EXPECT_EQ(readsOf("revision").last(), "HEAD");
    EXPECT_FALSE(shownText().isEmpty());

    // A changed binary file that is no image has a diff note; the file itself is a hex dump.
    window->select(TerminalFilePreview::ChangeDetail{root, SampleRepository::binaryFile});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->changeFile().has_value() && settled(); }, wait));
    chooseSegment("文件");
    ASSERT_TRUE(waitFor(window->codeView()));
    EXPECT_TRUE(shownText().startsWith("00000000  00 01 02 03")) << shownText().left(80).toStdString();
    EXPECT_EQ(window->codeView()->labels(), QStringList());

    // A rename names both paths.
    window->select(TerminalFilePreview::ChangeDetail{root, SampleRepository::renameTo});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->changeFile().has_value() && settled(); }, wait));
    EXPECT_EQ(window->label()->text(),
              vl::DiffDocument::statusTitle("renamed") + " · docs/guide.md → docs/manual.md");

    // A link to a file the tree does not list asks for that change directly; the Host no longer
    // reports it as changed.
    window->openLink(vl::DiffDocument::link(SampleRepository::cFile));
    EXPECT_EQ(window->detail(),
              TerminalFilePreview::Detail(TerminalFilePreview::ChangeDetail{root, SampleRepository::cFile}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled() && visible(window->message()); }, wait));
    EXPECT_EQ(window->message()->text(), "这个文件已经没有未提交的改动，请刷新列表。");
}

// Changed images are compared from their two versions; a Host that ignores the revision leaves the
// before image a note instead of the wrong picture.
TEST_F(FilesDetail, ImageChangesAreCompared) {
    window->presentChanges("s1", profile);
    window->QWidget::show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !window->repositories.isEmpty() && settled() && window->pendingSnapshots() == 0; },
        wait));
    const QString root = repo.root();
    const int snapshots = int(host.snapshotRequests.size());

    window->select(TerminalFilePreview::ChangeDetail{root, SampleRepository::modifiedImage});
    ASSERT_TRUE(waitFor(window->imageView()));
    EXPECT_EQ(host.snapshotRequests.size(), snapshots);
    EXPECT_EQ(columnTitles(), QStringList({"修改前 · 已提交", "修改后 · 工作区"}));
    EXPECT_EQ(readsOf("revision").mid(readsOf("revision").size() - 2), QStringList({"HEAD", "-"}));
    EXPECT_EQ(window->label()->text(), vl::DiffDocument::statusTitle("modified") + " · assets/logo.png");
    vltest::saveSnapshot(*window, "files-image-comparison");

    window->select(TerminalFilePreview::ChangeDetail{root, SampleRepository::addedImage});
    ASSERT_TRUE(waitFor(window->imageView()));
    EXPECT_EQ(columnTitles(), QStringList{"新增 · 工作区"});
    EXPECT_EQ(readsOf("revision").last(), "-");

    host.ignoreRevision = true;
    window->select(TerminalFilePreview::ChangeDetail{root, SampleRepository::modifiedImage});
    ASSERT_TRUE(waitFor(window->imageView()));
    ASSERT_EQ(window->imageView()->columns().size(), 2u);
    EXPECT_EQ(window->imageView()->columns()[0]->detail(), "更新 Host 后可显示修改前的版本。");
    EXPECT_TRUE(window->imageView()->columns()[1]->detail().startsWith("40 × 30"))
        << window->imageView()->columns()[1]->detail().toStdString();
}

// Going back to the diff drops the whole file still on its way, and pressing "文件" again replaces
// the read rather than running a second one beside it.
TEST_F(FilesDetail, ChoosingASegmentCancelsTheWholeFileRead) {
    window->presentChanges("s1", profile);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !window->repositories.isEmpty() && settled() && window->pendingSnapshots() == 0; },
        wait));
    window->select(TerminalFilePreview::ChangeDetail{repo.root(), SampleRepository::editedText});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->changeFile().has_value() && settled(); }, wait));
    const QString diff = shownText();

    host.silent = true;
    const qsizetype reads = host.fileReadRequests.size();
    chooseSegment("文件");
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.fileReadRequests.size() == reads + 1; }, wait));
    chooseSegment("文件");
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.fileReadRequests.size() == reads + 2; }, wait));
    EXPECT_EQ(window->pendingDownloads(), 1);
    chooseSegment("差异");
    EXPECT_EQ(window->pendingDownloads(), 0);
    EXPECT_FALSE(visible(window->progress()));
    EXPECT_EQ(shownText(), diff);
    // The Host answers late: the diff stays.
    ASSERT_TRUE(host.pushFile(repo.filePath(SampleRepository::editedText),
                              *host.fileReadRequests.last().value("requestId").asString()));
    QTest::qWait(200);
    EXPECT_EQ(shownText(), diff);
    EXPECT_EQ(window->selectedDetailMode(), 0);
}

// The time rules, on the test's clock.
TEST_F(FilesDetail, SnapshotsTimeOutAndModeSwitchesAskOncePerTenSeconds) {
    window->presentChanges("s1", profile);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !window->repositories.isEmpty() && settled() && window->pendingSnapshots() == 0; },
        wait));
    EXPECT_EQ(host.repositoryRequests, 1);
    const auto clickMode = [&](int index) {
        window->modeControl()->findChildren<QAbstractButton*>().at(index)->click();
    };
    clock.advance(5s);
    clickMode(1);
    clickMode(0);
    EXPECT_EQ(host.repositoryRequests, 1);
    clock.advance(5s);
    clickMode(1);
    clickMode(0);
    EXPECT_EQ(host.repositoryRequests, 1);
    clock.advance(1ms);
    clickMode(1);
    clickMode(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.repositoryRequests == 2; }, wait));

    // A snapshot that never comes ends after 15 s; one that comes for an earlier detail is dropped.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->repositoriesRequest == std::nullopt; }, wait));
    host.silent = true;
    window->select(TerminalFilePreview::RepositoryDetail{"/nowhere"});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !host.snapshotRequests.isEmpty() &&
                   host.snapshotRequests.last().value("repository") == TestRelayServer::str("/nowhere");
        },
        wait));
    clock.advance(14s);
    EXPECT_EQ(window->pendingSnapshots(), 1);
    clock.advance(1s);
    EXPECT_EQ(window->pendingSnapshots(), 0);
    EXPECT_EQ(window->message()->text(), "读取改动超时，请点击刷新重试；旧版 Host 需要更新。");

    window->select(TerminalFilePreview::RepositoryDetail{repo.root()});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return host.snapshotRequests.last().value("repository") == TestRelayServer::str(repo.root()); },
        wait));
    const Map stale = host.snapshotRequests.last();
    window->select(TerminalFilePreview::ChangeDetail{repo.root(), SampleRepository::editedText});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return host.snapshotRequests.last().value("path").asString() != nullptr; }, wait));
    Map reply{{"t", TestRelayServer::str("review_snapshot_result")},
              {"requestId", stale.value("requestId")},
              {"sessionId", TestRelayServer::str("s1")},
              {"snapshot", MessagePackValue::fromMap(host.workingSnapshot())}};
    host.connection()->sendControl(reply);
    QTest::qWait(200);
    EXPECT_EQ(window->label()->text(), SampleRepository::editedText);
    EXPECT_TRUE(visible(window->progress()));
}

} // namespace
