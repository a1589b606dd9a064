#include "Support/ChildTestProcess.h"
#include "Support/ManualDelayClock.h"
#include "Support/QtPrinters.h"
#include "Support/Snapshot.h"
#include "Support/TestChatHost.h"
#include "Support/TestEnvironment.h"
#include "Support/UrlRecorder.h"
#include "chat/MacAgentChatSession.h"
#include "chat/MacAgentChatView.h"
#include "chat/MacChatTextView.h"
#include "chat/MacChatThumbnail.h"
#include "platform/WebView.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QInputMethodEvent>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QWebEnginePage>
#include <gtest/gtest.h>
#include <signal.h>

using namespace std::chrono_literals;
using vl::MacAgentChatSession;
using vl::MacAgentChatView;
using vl::MacChatThumbnail;
using vl::TerminalAttachments;
using vl::TerminalImage;
using vl::TerminalImageSource;
using vltest::TestChatHost;
using vltest::TestRelayServer;

namespace {

constexpr int deadline = 60000;

QByteArray png(int width, int height, QColor color = Qt::darkCyan) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

TerminalAttachments::Item item(TerminalAttachments::State state, std::optional<TerminalImage> image,
                               TerminalImageSource source = TerminalImageSource::clipboard("x")) {
    return TerminalAttachments::Item{QUuid::createUuid(), source, std::move(image), std::move(state)};
}

// Text as an input method commits it (QTest types ASCII only).
void type(QWidget* widget, const QString& text) {
    QInputMethodEvent event;
    event.setCommitString(text);
    QApplication::sendEvent(widget, &event);
}

// A live chat session against the test Host, and its view.
class ChatViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The engine's sandbox cannot run as root in CI; the GPU is not there.
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        if (!qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").contains("--disable-gpu")) {
            qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --disable-gpu");
        }
    }

    void SetUp() override {
        ASSERT_TRUE(server.isListening());
        server.setSecret("pw");
        host.sessions = {TestChatHost::Session{"w1"}};
        TestChatHost::Conversation conversation;
        conversation.conversationId = "w1";
        conversation.messages = {
            TestChatHost::message("m1", "user", "请修复登录页的测试"),
            TestChatHost::message("m2", "assistant", "好的，先运行测试：https://ci.example.com/run/42"),
            TestChatHost::message("m3", "tool", "$ npm test\n12 passing")};
        host.conversations = {conversation};
        session = std::make_unique<MacAgentChatSession>("w1", server.profile(vl::ConnectionMode::direct),
                                                        std::nullopt, clock);
        view = std::make_unique<MacAgentChatView>(*session);
        view->resize(560, 640);
        view->attachments().setPreparation(
            [](const TerminalImageSource& source, bool,
               const QString&) -> std::pair<TerminalImage, std::optional<QString>> {
                if (source.kind() == TerminalImageSource::Kind::document) {
                    return {TerminalImage("doc", TerminalImage::documentMime, source.url().fileName()),
                            std::nullopt};
                }
                return {TerminalImage(source.data(), TerminalImage::pngMime), std::nullopt};
            });
    }

    bool waitFor(const std::function<bool()>& condition, int timeout = deadline) {
        return QTest::qWaitFor(condition, timeout);
    }

    // The session is live and thinks the page is ready, without a page.
    void liveWithoutPage() {
        session->start();
        session->surfaceReady();
        ASSERT_TRUE(waitFor([&] { return session->status() == "可以继续对话"; }));
        QTest::qWait(1);
    }

    // Loads the real page and waits for its "ready" and the first snapshot on it.
    void liveWithPage() {
        view->show();
        view->load();
        session->start();
        ASSERT_TRUE(waitFor([&] { return view->isReady(); }))
            << "the page never said ready: "
            << js("typeof window.vantraloomChat + ' ' + typeof window.webkit + ' ' + document.scripts.length "
                  "+ ' ' + location.href")
                   .toString()
                   .toStdString();
        const bool shown =
            waitFor([&] { return js("document.querySelectorAll('.message').length").toInt() >= 3; }, 3000);
        ASSERT_TRUE(shown) << session->status().toStdString()
                           << " chat=" << js("typeof window.vantraloomChat").toString().toStdString()
                           << " body=" << js("document.body.innerHTML").toString().toStdString();
    }

    QVariant js(const QString& script) {
        QVariant result;
        bool done = false;
        view->web()->page()->runJavaScript(script, [&](const QVariant& value) {
            result = value;
            done = true;
        });
        EXPECT_TRUE(waitFor([&] { return done; })) << script.toStdString();
        return result;
    }

    void post(const QString& message) {
        js("window.webkit.messageHandlers.agentChat.postMessage(" + message + ")");
        QTest::qWait(30);
    }

    vltest::ManualDelayClock clock;
    TestRelayServer server;
    TestChatHost host{server};
    std::unique_ptr<MacAgentChatSession> session;
    std::unique_ptr<MacAgentChatView> view;
};

} // namespace

TEST(MacAgentChatViewStatic, SlashQueries) {
    const QString letters127 = QString(127, u'a');
    const std::pair<QString, bool> cases[] = {
        {"/review", true},   {"/", true},          {"/" + letters127, true}, {"/" + letters127 + "a", false},
        {"/review ", false}, {"/review\n", false}, {"review", false},        {"/a:b_c-D9", true},
        {"/rév", false},     {"", false},
    };
    for (const auto& [text, query] : cases) {
        EXPECT_EQ(MacAgentChatView::nativeSlashQuery(text).has_value(), query) << text.toStdString();
    }
}

TEST(MacChatThumbnailTest, StatesAndPreviewSizes) {
    using State = TerminalAttachments::State;
    const TerminalImage image(png(40, 30), TerminalImage::pngMime);
    const TerminalImage document("abc", TerminalImage::documentMime, QString("notes.txt"));
    struct Case {
        const char* name;
        TerminalAttachments::Item item;
        QString badge;
        QString state;
        bool spinning;
        bool retry;
    };
    const Case cases[] = {
        {"preparing", item(State::preparing(), std::nullopt), "处理中", "处理中", true, false},
        {"waiting", item(State::preparing(), image), "等待上传", "处理中", true, false},
        {"uploading", item(State::uploading(), image), "上传中", "上传中", true, false},
        {"ready image", item(State::ready("/p/image.png"), image), "", "就绪", false, false},
        {"ready document", item(State::ready("/p/notes.txt"), document), "notes.txt", "就绪", false, false},
        {"failed", item(State::failed("上传失败，请重试"), image), "失败", "上传失败，请重试", false, true},
        {"unknown", item(State::unknown("连接已断开"), image), "未确认", "连接已断开", false, false},
    };
    for (const Case& c : cases) {
        MacChatThumbnail tile(c.item, {}, {});
        EXPECT_EQ(tile.badgeText(), c.badge) << c.name;
        EXPECT_EQ(tile.stateText(), c.state) << c.name;
        EXPECT_EQ(tile.isSpinning(), c.spinning) << c.name;
        EXPECT_EQ(tile.isRetryVisible(), c.retry) << c.name;
        EXPECT_EQ(tile.accessibleName(), "附件 · " + c.state) << c.name;
    }
    MacChatThumbnail documentTile(cases[4].item, {}, {});
    EXPECT_EQ(documentTile.toolTip(), "notes.txt · 就绪");

    EXPECT_EQ(MacChatThumbnail::popoverSize({4000, 1000}), QSize(320, 80));
    EXPECT_EQ(MacChatThumbnail::popoverSize({20, 20}), QSize(80, 80));
    EXPECT_EQ(MacChatThumbnail::popoverSize({200, 100}), QSize(200, 100));

    QUuid removed;
    QUuid retried;
    const auto failed = cases[5].item;
    MacChatThumbnail tile(
        failed, [&](const QUuid& id) { removed = id; }, [&](const QUuid& id) { retried = id; });
    for (QToolButton* button : tile.findChildren<QToolButton*>()) {
        button->click();
    }
    EXPECT_EQ(removed, failed.id);
    EXPECT_EQ(retried, failed.id);
    tile.togglePreview();
    ASSERT_NE(tile.popover(), nullptr);
    tile.togglePreview();
    EXPECT_EQ(tile.popover(), nullptr);
}

// What a tool tip shows: it takes text that looks like markup for rich text, as QToolTip does.
QString shownToolTip(const QString& tip) {
    QTextDocument document;
    if (Qt::mightBeRichText(tip)) {
        document.setHtml(tip);
    } else {
        document.setPlainText(tip);
    }
    return document.toPlainText();
}

TEST(MacChatThumbnailTest, FileNamesAndErrorsFromOutsideShowAsPlainText) {
    using State = TerminalAttachments::State;
    const QString name = "<b>a</b> & <img src=\"/etc/x.png\">.txt";
    const QString error = "<font color=red>上传失败</font>";
    const TerminalImage document("abc", TerminalImage::documentMime, name);
    MacChatThumbnail tile(item(State::failed(error), document), {}, {});
    EXPECT_EQ(shownToolTip(tile.toolTip()), name + " · " + error);
    const QLabel* badge = nullptr;
    for (const QLabel* label : tile.findChildren<QLabel*>()) {
        if (!label->toolTip().isEmpty() && label->toolTip() != "点按可放大预览") {
            badge = label;
        }
    }
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(shownToolTip(badge->toolTip()), error);
}

// A click on a tile enlarges its image above it, centred; a tile at an edge of the screen keeps
// the enlarged image whole on that screen (below the tile where there is no room above). Real
// windows on an X display, where a popup goes exactly where it is put.
TEST(MacChatThumbnailOnDisplay, TheEnlargedPreviewStaysOnTheScreenOfItsTile) {
    if (!vltest::isChild("thumbnail-on-display")) {
        GTEST_SKIP() << "runs only as the child process of MacChatThumbnailTest.TheEnlargedPreviewStays…";
    }
    const TerminalImage image(png(300, 300), TerminalImage::pngMime);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* name;
        QPoint tile;
        bool above;
    };
    const Case cases[] = {
        {"middle", area.center(), true},
        {"top-left-corner", area.topLeft(), false},
        {"right-edge", QPoint(area.right() - 59, area.center().y()), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MacChatThumbnail tile(item(TerminalAttachments::State::ready("/p/image.png"), image), {}, {});
        tile.move(c.tile);
        tile.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&tile));
        QWidget* preview = tile.childAt(tile.width() / 2, 20);
        ASSERT_NE(preview, nullptr);
        QTest::mouseClick(preview, Qt::LeftButton);
        QWidget* popover = tile.popover();
        ASSERT_NE(popover, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(popover));
        const QRect shown = popover->frameGeometry();
        const QRect tileRect = tile.frameGeometry();
        EXPECT_TRUE(area.contains(shown)) << shown.x() << "," << shown.y();
        if (c.above) {
            EXPECT_EQ(shown.bottom() + 1 + 4, tileRect.top());
        } else {
            EXPECT_EQ(shown.top(), tileRect.bottom() + 1 + 4);
        }
        if (area.contains(QRect(tileRect.center().x() - shown.width() / 2, 0, shown.width(), 1))) {
            EXPECT_LE(std::abs(shown.center().x() - tileRect.center().x()), 1);
        }
        vltest::saveScreenSnapshot({&tile, popover}, QGuiApplication::primaryScreen()->geometry(),
                                   QString("chat-thumbnail-preview-") + c.name);
        tile.togglePreview();
    }
}

TEST(MacChatThumbnailTest, TheEnlargedPreviewStaysOnTheScreenOfItsTile) {
    const auto child = vltest::runChildTestOnOwnDisplay(
        "MacChatThumbnailOnDisplay.TheEnlargedPreviewStaysOnTheScreenOfItsTile", "thumbnail-on-display");
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

TEST_F(ChatViewTest, TheLoadingStateLastsUntilTheConversationIsOnThePage) {
    EXPECT_TRUE(view->loadingIndicator()->isHidden()) << "nothing loads before the session starts";
    view->show();
    view->load();
    session->start();
    ASSERT_TRUE(waitFor([&] { return view->loadingIndicator()->isVisible(); }));
    EXPECT_FALSE(view->loadingText()->text().isEmpty());
    EXPECT_EQ(view->loadingText()->text(), session->status());
    vltest::saveSnapshot(*view, "chat-loading");
    ASSERT_TRUE(waitFor([&] { return view->isReady() && session->hasTranscript(); }));
    EXPECT_TRUE(waitFor([&] { return view->loadingIndicator()->isHidden(); }));
}

TEST_F(ChatViewTest, AHostThatNeverOffersTheChatEndsTheLoadingWithAReasonAndKeepsTheDraft) {
    // A relay without the chat: the list request is never answered.
    TestRelayServer quiet;
    ASSERT_TRUE(quiet.isListening());
    quiet.setSecret("pw");
    const vl::ConnectionSettings settings = quiet.profile(vl::ConnectionMode::direct);
    MacAgentChatSession waiting("q1", settings, std::nullopt, clock);
    MacAgentChatView waitingView(waiting);
    waitingView.resize(560, 640);
    waitingView.show();
    waiting.start();
    ASSERT_TRUE(waitFor([&] { return waiting.connected(); }));
    ASSERT_TRUE(waitFor([&] { return waitingView.loadingIndicator()->isVisible(); }));

    // The composer takes what is typed meanwhile; Return does not send it anywhere.
    waitingView.composer()->setFocus();
    QTest::keyClicks(waitingView.composer(), "typed while connecting");
    QTest::keyClick(waitingView.composer(), Qt::Key_Return);
    EXPECT_EQ(waitingView.composer()->toPlainText(), "typed while connecting");
    EXPECT_EQ(waiting.composer().draft, "typed while connecting");

    clock.advance(MacAgentChatSession::connectionTimeoutDelay);
    ASSERT_TRUE(waitFor([&] { return waitingView.loadingIndicator()->isHidden(); }));
    EXPECT_EQ(waitingView.notice()->toolTip(), "Host 尚未提供对话视图，请检查连接或更新 Host 后重试");
    EXPECT_EQ(waitingView.composer()->toPlainText(), "typed while connecting");
    vltest::saveSnapshot(waitingView, "chat-unavailable");
    // The draft cache keeps it for the next chat of this session.
    waiting.stop(MacAgentChatSession::surfaceClosedReason);
    MacAgentChatSession again("q1", settings, std::nullopt, clock);
    EXPECT_EQ(again.composer().draft, "typed while connecting");
}

TEST_F(ChatViewTest, NoticePrecedenceAndButtons) {
    liveWithoutPage();
    EXPECT_FALSE(view->notice()->isVisible());
    EXPECT_EQ(view->noticeHeight(), 0);
    EXPECT_FALSE(view->sendButton()->isEnabled());  // empty draft
    EXPECT_FALSE(view->slashButton()->isEnabled()); // no onNativeCommands
    view->onNativeCommands = [](const QString&) {};
    view->refresh();
    EXPECT_TRUE(view->slashButton()->isEnabled());

    view->composer()->setText("hello");
    EXPECT_TRUE(view->sendButton()->isEnabled());

    // A document on a Host that takes images only.
    view->attachments().add({TerminalImageSource::document(QUrl::fromLocalFile("/tmp/notes.txt"))});
    ASSERT_TRUE(waitFor([&] { return !view->notice()->toolTip().isEmpty(); }));
    EXPECT_EQ(view->notice()->toolTip(), "此 Host 仅支持图片；普通文件需要更新 Host，附件已保留。");
    EXPECT_EQ(view->noticeHeight(), 15);
    EXPECT_FALSE(view->sendButton()->isEnabled()); // an attachment that is not ready

    // Five images more: six in all, no more can be attached; not all are ready yet.
    host.answersUpload = false;
    for (int i = 0; i < 5; ++i) {
        view->attachments().add({TerminalImageSource::clipboard(png(8, 8))});
    }
    ASSERT_TRUE(waitFor([&] { return view->attachments().items().size() == 6; }));
    EXPECT_FALSE(view->attachButton()->isEnabled());
    EXPECT_EQ(view->thumbnails().size(), 6);
    int sends = int(host.sends.size());
    QTest::keyClick(view->composer(), Qt::Key_Return);
    QTest::qWait(50);
    EXPECT_EQ(host.sends.size(), sends);

    // A queue error outranks the file notice; a degraded text outranks both; unavailability all.
    view->attachments().add({TerminalImageSource::clipboard(png(8, 8))});
    ASSERT_TRUE(waitFor([&] { return view->notice()->toolTip() == "每次最多添加 6 张图片。"; }));
    host.conversations[0].capabilities->insert("degraded", vl::MessagePackValue::fromString("只读模式"));
    host.append(TestChatHost::message("m4", "assistant", "x"));
    ASSERT_TRUE(waitFor([&] { return view->notice()->toolTip() == "只读模式"; }));
    host.connection()->close(1000);
    clock.advance(0ms);
    session->stop("x");
    session->setRouteRejection(QString("通知目标与当前会话不一致，请从会话列表打开。"));
    session->start();
    ASSERT_TRUE(
        waitFor([&] { return view->notice()->toolTip() == "通知目标与当前会话不一致，请从会话列表打开。"; }));
}

TEST_F(ChatViewTest, ComposerGrowsToItsLimitAndKeepsTheDraftAsTyped) {
    liveWithoutPage();
    view->show();
    EXPECT_EQ(view->composerHeight(), 34);
    QStringList lines;
    for (int i = 0; i < 20; ++i) {
        lines << QString("line %1").arg(i);
    }
    view->composer()->setText(lines.join("\n"));
    EXPECT_EQ(view->composerHeight(), 170);
    EXPECT_EQ(view->composer()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    view->composer()->setText("one");
    EXPECT_EQ(view->composerHeight(), 34);
    EXPECT_EQ(view->composer()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    // A no-break space and a character outside the basic plane survive typing, refresh and send.
    const QString draft = QString::fromUtf8("a\u00a0b 😀");
    view->composer()->setText("");
    type(view->composer(), draft);
    EXPECT_EQ(session->composer().draft, draft);
    view->refresh();
    QTest::qWait(10);
    EXPECT_EQ(view->composer()->text(), draft);
    QTest::keyClick(view->composer(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return host.sends.size() == 1; }));
    EXPECT_EQ(*host.sends[0].value("text").asString(), draft);
    EXPECT_EQ(view->composer()->text(), "");

    // A slash command goes to the owner, not to the chat.
    QStringList queries;
    view->onNativeCommands = [&](const QString& query) { queries << query; };
    session->setComposer({});
    QTest::qWait(10);
    view->openNativeCommands();
    QTest::keyClicks(view->composer(), "/review");
    QTest::keyClick(view->composer(), Qt::Key_Return);
    EXPECT_EQ(queries, (QStringList{"/", "/review"}));
    EXPECT_EQ(host.sends.size(), 1);
}

TEST_F(ChatViewTest, TheRealPageRendersSendsAndBridges) {
    if (!vltest::hasDisplay()) {
        GTEST_SKIP() << "needs the display of scripts/test-env.sh";
    }
    // Before "ready" nothing reaches the page.
    view->render(QJsonObject{{"op", "snapshot"},
                             {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"text", "early"}}}}});
    QList<vl::MessagePackValue> older;
    for (int i = 0; i < 57; ++i) {
        older.append(TestChatHost::message(QString("old%1").arg(i), "assistant", QString("older %1").arg(i)));
    }
    host.conversations[0].messages = older + host.conversations[0].messages;
    liveWithPage();
    EXPECT_EQ(js("document.body.innerText.indexOf('early')").toInt(), -1);
    ASSERT_TRUE(waitFor([&] { return js("document.querySelectorAll('.message').length").toInt() == 50; }));

    // Scrolled to the top, the page asks for the older page, which goes in above.
    js("window.scrollTo(0, 0)");
    ASSERT_TRUE(waitFor([&] { return js("document.querySelectorAll('.message').length").toInt() == 60; }));
    EXPECT_EQ(host.earlierRequests.size(), 1);
    EXPECT_EQ(js("document.querySelector('.message .text').textContent").toString(), "older 0");
    EXPECT_EQ(js("document.querySelector('.role-tool .text').textContent").toString(),
              "$ npm test\n12 passing");

    // Host text stays text.
    host.append(TestChatHost::message("m5", "assistant", "<img src=x onerror=alert(1)> done"));
    ASSERT_TRUE(waitFor([&] { return js("document.querySelectorAll('.message').length").toInt() == 61; }));
    EXPECT_EQ(js("document.querySelectorAll('img').length").toInt(), 0);

    // Typing and Return send; the pending state reaches the page.
    host.deliveryScript = {"accepted"};
    view->composer()->setFocus();
    type(view->composer(), "继续");
    QTest::keyClick(view->composer(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return host.sends.size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return !js("document.getElementById('pending').hidden").toBool(); }));
    EXPECT_TRUE(js("document.getElementById('pending').textContent").toString().startsWith("继续"));

    // Bridge operations.
    vltest::UrlRecorder urls;
    post("{op: 'open', url: 'https://example.com/a'}");
    post("{op: 'open', url: 'HTTP://example.com/b'}");
    post("{op: 'open', url: 'file:///etc/passwd'}");
    post("{op: 'open', url: 'javascript:alert(1)'}");
    post("{op: 'open', url: 'example.com'}");
    ASSERT_TRUE(waitFor([&] { return urls.opened().size() >= 2; }));
    QTest::qWait(50);
    EXPECT_EQ(urls.opened(), (QList<QUrl>{QUrl("https://example.com/a"), QUrl("HTTP://example.com/b")}));
    post("{op: 'copy', data: '复制的文字'}");
    EXPECT_TRUE(waitFor([&] { return QApplication::clipboard()->text() == "复制的文字"; }))
        << QApplication::clipboard()->text().toStdString();
    const int earlier = int(host.earlierRequests.size());
    post("{op: 'earlier', generation: " + QString::number(host.generation()) + ", cursor: 'x'}");
    QTest::qWait(50);
    EXPECT_EQ(host.earlierRequests.size(), earlier);

    // Navigation away is refused.
    const QUrl page = view->web()->url();
    js("location.href = 'https://example.com/'");
    QTest::qWait(200);
    EXPECT_EQ(view->web()->url(), page);

    // A render process that ends reloads the page, and its "ready" is a reload for the session.
    const qint64 generation = host.generation();
    int readies = 0;
    view->onReady = [&] { ++readies; };
    const qint64 pid = view->web()->page()->renderProcessPid();
    ASSERT_GT(pid, 0);
    ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return readies == 1; }));
    ASSERT_TRUE(waitFor([&] { return host.generation() > generation; }));
    ASSERT_TRUE(waitFor([&] { return js("document.querySelectorAll('.message').length").toInt() == 50; }));
    EXPECT_EQ(session->composer().state, vl::AgentChatDeliveryState::uncertain);
}

// Renders the chat in both appearances with messages, a pending send, tiles in several states
// and a notice, into $VL_PNG_DIR; does nothing without it.
TEST_F(ChatViewTest, Screenshots) {
    if (vltest::snapshotFolder().isEmpty() || !vltest::hasDisplay()) {
        GTEST_SKIP() << "set VL_PNG_DIR to render the chat view";
    }
    host.deliveryScript = {"accepted"};
    liveWithPage();
    view->onNativeCommands = [](const QString&) {};
    type(view->composer(), "请把登录页的测试也修好");
    QTest::keyClick(view->composer(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return host.sends.size() == 1; }));
    view->attachments().add({TerminalImageSource::clipboard(png(64, 48, QColor(80, 160, 220)))});
    ASSERT_TRUE(waitFor([&] {
        return !view->attachments().items().isEmpty() &&
               view->attachments().items()[0].state.kind == TerminalAttachments::State::Kind::ready;
    }));
    host.uploadError = "disk full";
    view->attachments().add({TerminalImageSource::clipboard(png(48, 64, QColor(220, 120, 80)))});
    ASSERT_TRUE(waitFor([&] {
        return view->attachments().items().size() == 2 &&
               view->attachments().items()[1].state.kind == TerminalAttachments::State::Kind::failed;
    }));
    host.answersUpload = false;
    view->attachments().add({TerminalImageSource::clipboard(png(40, 40, QColor(120, 200, 120)))});
    view->attachments().add({TerminalImageSource::document(QUrl::fromLocalFile("/tmp/report.pdf"))});
    ASSERT_TRUE(waitFor([&] { return view->attachments().items().size() == 4; }));
    QTest::qWait(200);
    type(view->composer(), "然后运行 /review");
    QTest::qWait(600);
    const QPalette original = QApplication::palette();
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(30, 30, 32));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 232));
    dark.setColor(QPalette::Base, QColor(40, 40, 44));
    dark.setColor(QPalette::Text, QColor(230, 230, 232));
    QApplication::setPalette(dark);
    QTest::qWait(600);
    vltest::saveSnapshot(*view, "chat-dark");
    QApplication::setPalette(original);
    QTest::qWait(600);
    vltest::saveSnapshot(*view, "chat-light");
}
