#include "terminal/TerminalAttachments.h"

#include "platform/UUIDText.h"

#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>

using vl::ControlMessage;
using vl::MessagePackValue;
using vl::TerminalAttachments;
using vl::TerminalImage;
using vl::TerminalImageSource;
using Kind = vl::TerminalAttachments::State::Kind;
using State = vl::TerminalAttachments::State;
using namespace std::chrono_literals;

namespace {

constexpr int deadline = 60000;

TerminalImageSource pasted(const char* bytes = "png") {
    return TerminalImageSource::clipboard(QByteArray(bytes));
}

// A queue with fake hooks: encoding gives a PNG of the source's bytes (or fails for "bad"),
// staging answers a path under /staged, uploads are recorded.
struct Queue : ::testing::Test {
    std::unique_ptr<TerminalAttachments> queue;
    bool connected = true;
    bool uploadsAllowedNow = true;
    bool uploadWrites = true;
    QList<QUuid> uploads;
    int changes = 0;

    void make(bool remote, std::chrono::milliseconds timeout = 45s) {
        queue = std::make_unique<TerminalAttachments>(QStringLiteral("s1"), remote, QStringLiteral("/root"),
                                                      timeout);
        queue->isConnected = [this] { return connected; };
        queue->canUpload = [this] { return uploadsAllowedNow; };
        queue->upload = [this](const QUuid& id, const TerminalImage&) {
            uploads.append(id);
            return uploadWrites;
        };
        queue->onChange = [this] { ++changes; };
        queue->setPreparation([](const TerminalImageSource& source, bool remote,
                                 const QString& root) -> std::pair<TerminalImage, std::optional<QString>> {
            if (source.data() == "bad") {
                throw TerminalImage::Failure(QStringLiteral("图片转换失败。"));
            }
            if (source.data() == "crash") {
                throw std::runtime_error("disk full");
            }
            const QString mime =
                source.data() == "doc" ? TerminalImage::documentMime : TerminalImage::pngMime;
            TerminalImage image(source.data(), mime);
            if (remote) {
                return {image, std::nullopt};
            }
            const QString name =
                source.data() == "semi" ? QStringLiteral("a;b.png") : QStringLiteral("image.png");
            return {image, root + QStringLiteral("/staged/") + name};
        });
    }

    bool settle(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, deadline); }
    bool allIn(Kind kind) {
        for (const auto& item : queue->items()) {
            if (item.state.kind != kind) {
                return false;
            }
        }
        return true;
    }
    void result(const QUuid& id, std::optional<QString> path, std::optional<QString> error = {},
                const QString& session = QStringLiteral("s1")) {
        vl::MessagePackValue::Map fields{
            {QStringLiteral("t"), MessagePackValue::fromString(QStringLiteral("session_upload_result"))},
            {QStringLiteral("sessionId"), MessagePackValue::fromString(session)},
            {QStringLiteral("id"), MessagePackValue::fromString(vl::UUIDText::string(id))}};
        if (path) {
            fields.insert(QStringLiteral("path"), MessagePackValue::fromString(*path));
        }
        if (error) {
            fields.insert(QStringLiteral("error"), MessagePackValue::fromString(*error));
        }
        queue->receive(ControlMessage{fields});
    }
    QUuid uploadingItem() {
        make(true);
        queue->add({pasted()});
        EXPECT_TRUE(settle([&] { return allIn(Kind::uploading); }));
        return queue->items().at(0).id;
    }
};

} // namespace

TEST_F(Queue, HoldsAtMostSixAttachments) {
    make(true);
    queue->add({pasted(), pasted(), pasted(), pasted()});
    queue->add({pasted(), pasted(), pasted()});
    EXPECT_EQ(queue->items().size(), 6);
    EXPECT_EQ(queue->error(), QStringLiteral("每次最多添加 6 张图片。"));
    queue->add({pasted()});
    EXPECT_EQ(queue->items().size(), 6);
    EXPECT_EQ(queue->error(), QStringLiteral("每次最多添加 6 张图片。"));

    make(true);
    queue->add({pasted(), pasted(), pasted(), pasted(), pasted(), pasted(), pasted()});
    EXPECT_EQ(queue->items().size(), 6);
    queue->remove(queue->items().at(0).id);
    queue->remove(queue->items().at(0).id);
    queue->add({pasted(), pasted()});
    EXPECT_FALSE(queue->error()) << "a valid add clears an older error";
}

TEST_F(Queue, AddingWhileNotConnectedAddsNothing) {
    make(true);
    connected = false;
    queue->add({pasted()});
    EXPECT_TRUE(queue->items().isEmpty());
    EXPECT_EQ(queue->error(), QStringLiteral("这个会话现在不能添加图片。"));
}

TEST_F(Queue, LocalItemsAreReadyAtTheirStagedPathOrFailByThePathRule) {
    make(false);
    queue->add({pasted(), pasted("semi"), pasted("bad"), pasted("crash")});
    ASSERT_TRUE(settle([&] {
        for (const auto& item : queue->items()) {
            if (item.state.kind == Kind::preparing) {
                return false;
            }
        }
        return true;
    }));
    EXPECT_EQ(queue->items().at(0).state, State::ready(QStringLiteral("/root/staged/image.png")));
    EXPECT_EQ(queue->items().at(1).state, State::failed(QStringLiteral("图片路径包含不支持的字符")));
    EXPECT_EQ(queue->items().at(2).state, State::failed(QStringLiteral("图片转换失败。")));
    EXPECT_EQ(queue->items().at(3).state, State::failed(QStringLiteral("图片处理失败，请重试")));
    EXPECT_TRUE(uploads.isEmpty());
}

TEST_F(Queue, RemoteItemsWaitForCanUploadThenUpload) {
    make(true);
    uploadsAllowedNow = false;
    queue->add({pasted()});
    ASSERT_TRUE(settle([&] { return queue->items().at(0).image.has_value(); }));
    QTest::qWait(20);
    EXPECT_EQ(queue->items().at(0).state.kind, Kind::preparing);
    EXPECT_TRUE(uploads.isEmpty());
    uploadsAllowedNow = true;
    queue->uploadsAllowed();
    EXPECT_EQ(queue->items().at(0).state.kind, Kind::uploading);
    EXPECT_EQ(uploads, QList<QUuid>{queue->items().at(0).id});

    // A request that is not written fails at once.
    uploadWrites = false;
    queue->add({pasted()});
    ASSERT_TRUE(settle([&] { return queue->items().at(1).state.kind == Kind::failed; }));
    EXPECT_EQ(queue->items().at(1).state.text, QStringLiteral("无法上传，请重试"));
}

TEST_F(Queue, ReceiveAppliesItsChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(Queue&, const QUuid&)> send;
        State expected;
    };
    const std::vector<Case> cases = {
        {"accepted path with a space",
         [](Queue& q, const QUuid& id) { q.result(id, QStringLiteral("/tmp/a b.png")); },
         State::ready(QStringLiteral("/tmp/a b.png"))},
        {"error wins over path",
         [](Queue& q, const QUuid& id) {
             q.result(id, QStringLiteral("/tmp/a.png"), QStringLiteral("disk"));
         },
         State::failed(QStringLiteral("上传失败，请重试"))},
        {"semicolon", [](Queue& q, const QUuid& id) { q.result(id, QStringLiteral("/tmp/a;rm.png")); },
         State::unknown(QStringLiteral("上传结果无法确认，请确认后再决定"))},
        {"newline", [](Queue& q, const QUuid& id) { q.result(id, QStringLiteral("/tmp/a\n.png")); },
         State::unknown(QStringLiteral("上传结果无法确认，请确认后再决定"))},
        {"format character",
         [](Queue& q, const QUuid& id) { q.result(id, QStringLiteral("/tmp/a\u202e.png")); },
         State::unknown(QStringLiteral("上传结果无法确认，请确认后再决定"))},
        {"relative", [](Queue& q, const QUuid& id) { q.result(id, QStringLiteral("tmp/a.png")); },
         State::unknown(QStringLiteral("上传结果无法确认，请确认后再决定"))},
        {"4097 bytes",
         [](Queue& q, const QUuid& id) { q.result(id, QLatin1Char('/') + QString(4096, QLatin1Char('a'))); },
         State::unknown(QStringLiteral("上传结果无法确认，请确认后再决定"))},
        {"neither", [](Queue& q, const QUuid& id) { q.result(id, std::nullopt); },
         State::unknown(QStringLiteral("上传结果无法确认，请确认后再决定"))},
        {"other session",
         [](Queue& q, const QUuid& id) { q.result(id, QStringLiteral("/a"), {}, QStringLiteral("s2")); },
         State::uploading()},
        {"unknown id", [](Queue& q, const QUuid&) { q.result(QUuid::createUuid(), QStringLiteral("/a")); },
         State::uploading()},
        {"id not a uuid",
         [](Queue& q, const QUuid&) {
             q.queue->receive(ControlMessage{
                 {{QStringLiteral("t"),
                   MessagePackValue::fromString(QStringLiteral("session_upload_result"))},
                  {QStringLiteral("sessionId"), MessagePackValue::fromString(QStringLiteral("s1"))},
                  {QStringLiteral("id"), MessagePackValue::fromString(QStringLiteral("{not}"))},
                  {QStringLiteral("path"), MessagePackValue::fromString(QStringLiteral("/a"))}}});
         },
         State::uploading()},
        {"expired",
         [](Queue& q, const QUuid& id) {
             q.queue->expire(id);
             q.result(id, QStringLiteral("/a"));
         },
         State::unknown(QStringLiteral("这次上传的结果属于已结束的订阅，未能确认"))},
    };
    EXPECT_TRUE(TerminalAttachments::acceptsPath(QLatin1Char('/') + QString(4095, QLatin1Char('a'))));
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const QUuid id = uploadingItem();
        item.send(*this, id);
        EXPECT_EQ(queue->items().at(0).state, item.expected);
    }
    // A result for a ready item changes nothing.
    const QUuid id = uploadingItem();
    result(id, QStringLiteral("/first.png"));
    result(id, QStringLiteral("/second.png"));
    EXPECT_EQ(queue->items().at(0).state, State::ready(QStringLiteral("/first.png")));
}

TEST_F(Queue, AnUploadWithoutResultTimesOutAndALateResultStillSettlesIt) {
    make(true, 50ms);
    queue->add({pasted()});
    ASSERT_TRUE(settle([&] { return allIn(Kind::unknown); }));
    EXPECT_EQ(queue->items().at(0).state.text, QStringLiteral("上传结果未知，请确认后再决定"));
    result(queue->items().at(0).id, QStringLiteral("/late.png"));
    EXPECT_EQ(queue->items().at(0).state, State::ready(QStringLiteral("/late.png")));
}

TEST_F(Queue, ConnectionLossMakesUploadsUnknownAndDropsThePendingSubmission) {
    const QUuid id = uploadingItem();
    ASSERT_TRUE(queue->canQueueSubmission());
    queue->queueSubmission("\r");
    ASSERT_TRUE(queue->pendingSubmission());
    queue->connectionLost();
    EXPECT_FALSE(queue->pendingSubmission());
    EXPECT_EQ(queue->item(id)->state, State::unknown(QStringLiteral("连接已断开，结果未知；请确认后再决定")));
    EXPECT_FALSE(queue->canQueueSubmission());
}

TEST_F(Queue, RetryReplacesAFailedItemInPlace) {
    make(true);
    uploadWrites = false;
    queue->add({pasted("one"), pasted("two")});
    ASSERT_TRUE(settle([&] { return allIn(Kind::failed); }));
    const QUuid first = queue->items().at(0).id;
    uploadWrites = true;
    queue->retry(first);
    ASSERT_EQ(queue->items().size(), 2);
    EXPECT_NE(queue->items().at(0).id, first);
    EXPECT_EQ(queue->items().at(0).source, TerminalImageSource::clipboard("one"));
    ASSERT_TRUE(settle([&] { return queue->items().at(0).state.kind == Kind::uploading; }));
    result(first, QStringLiteral("/old.png"));
    EXPECT_EQ(queue->items().at(0).state.kind, Kind::uploading) << "results for the old id are ignored";

    // Retry refuses an unknown item, and everything while disconnected.
    queue->connectionLost();
    queue->retry(queue->items().at(0).id);
    EXPECT_EQ(queue->error(), QStringLiteral("这张图片的结果未知，请确认后再决定是否重新添加。"));
    connected = false;
    queue->retry(queue->items().at(1).id);
    EXPECT_EQ(queue->error(), QStringLiteral("请先连接。"));
}

TEST_F(Queue, RemovingWhilePreparingDiscardsTheResult) {
    make(false);
    queue->add({pasted()});
    queue->remove(queue->items().at(0).id);
    QTest::qWait(50);
    EXPECT_TRUE(queue->items().isEmpty());
}

TEST_F(Queue, ReferencesListEveryReadyItem) {
    make(true);
    queue->add({pasted("a"), pasted("doc")});
    ASSERT_TRUE(settle([&] { return allIn(Kind::uploading); }));
    EXPECT_FALSE(queue->references());
    result(queue->items().at(0).id, QStringLiteral("/a/x.png"));
    EXPECT_FALSE(queue->references());
    result(queue->items().at(1).id, QStringLiteral("/b/y.txt"));
    EXPECT_EQ(queue->references(), QStringLiteral(" [Image: /a/x.png] [File: /b/y.txt] "));

    make(true);
    queue->add({pasted("a"), pasted("b")});
    ASSERT_TRUE(settle([&] { return allIn(Kind::uploading); }));
    result(queue->items().at(0).id, QStringLiteral("/a/x.png"));
    result(queue->items().at(1).id, QStringLiteral("/b/y.jpg"));
    EXPECT_EQ(queue->references()->size(), 37);
}

TEST_F(Queue, SubmissionGate) {
    make(true);
    EXPECT_FALSE(queue->canQueueSubmission()) << "nothing to send";
    queue->setDraft(QStringLiteral("  \n"));
    EXPECT_FALSE(queue->canQueueSubmission());
    queue->setDraft(QStringLiteral("look"));
    EXPECT_TRUE(queue->canQueueSubmission());
    connected = false;
    queue->queueSubmission("\r");
    EXPECT_FALSE(queue->pendingSubmission());
    EXPECT_EQ(queue->error(), QStringLiteral("连接已断开，图片已保留；重连后再发送。"));
    connected = true;

    const QUuid id = uploadingItem();
    queue->queueSubmission("\r");
    queue->queueSubmission("\x1b[13u");
    EXPECT_EQ(queue->pendingSubmission(), QByteArray("\r")) << "a second Enter is ignored";
    result(id, std::nullopt, QStringLiteral("no"));
    EXPECT_FALSE(queue->pendingSubmission());
    EXPECT_FALSE(queue->error());
    queue->queueSubmission("\r");
    EXPECT_EQ(queue->error(), QStringLiteral("图片尚未就绪或发送未成功，请检查附件状态后再按回车。"));

    queue->clear();
    EXPECT_TRUE(queue->items().isEmpty());
    EXPECT_TRUE(queue->draft().isEmpty());
    EXPECT_FALSE(queue->error());
    EXPECT_GT(changes, 0);
}
