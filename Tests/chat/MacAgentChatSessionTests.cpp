#include "Shared/client/VantraloomClient.h"
#include "Support/ClosedPort.h"
#include "Support/ManualDelayClock.h"
#include "Support/QtPrinters.h"
#include "Support/TestChatHost.h"
#include "Support/TestRelayServer.h"
#include "chat/MacAgentChatSession.h"
#include "platform/UUIDText.h"
#include "terminal/TerminalImage.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using vl::AgentChatDeliveryState;
using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::MacAgentChatSession;
using vl::MacNotificationRoute;
using vl::MessagePackValue;
using vltest::ManualDelayClock;
using vltest::TestChatHost;
using vltest::TestRelayServer;

namespace {

constexpr int deadline = 60000;
const QString liveStatus = QStringLiteral("可以继续对话");

// A transport that connects through a real client but refuses to write while `refuse` is set.
class RefusingTransport : public vl::AgentChatTransport {
public:
    RefusingTransport(const ConnectionSettings& settings, vl::VantraloomClientListener* listener,
                      const bool& refuse)
        : m_client(settings, listener), m_refuse(refuse) {}
    void connect() override { m_client.connect(); }
    bool sendControl(const MessagePackValue::Map& fields) override {
        return !m_refuse && m_client.sendControl(fields);
    }
    void disconnect() override { m_client.disconnect(); }
    bool reportsAs(const vl::VantraloomClient* client) const override { return client == &m_client; }

private:
    vl::VantraloomClient m_client;
    const bool& m_refuse;
};

class ChatSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.isListening()) << server.errorText().toStdString();
        server.setSecret("pw");
        profile = server.profile(ConnectionMode::direct);
        host.sessions = {TestChatHost::Session{"w1", "pty", 1712000000123.5}};
        TestChatHost::Conversation conversation;
        conversation.conversationId = "w1";
        for (int i = 0; i < 3; ++i) {
            conversation.messages.append(
                TestChatHost::message(QString("m%1").arg(i), "assistant", QString("line %1").arg(i)));
        }
        host.conversations = {conversation};
    }

    MacAgentChatSession& make(const std::optional<MacNotificationRoute>& route = std::nullopt) {
        session = std::make_unique<MacAgentChatSession>("w1", profile, route, clock);
        session->onSurface = [this](const QJsonObject& message) { page.append(message); };
        session->onUnavailable = [this](const QString& message) { unavailableReports.append(message); };
        return *session;
    }

    bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, deadline); }
    bool waitForStatus(const QString& status) {
        return waitFor([&] { return session->status() == status; });
    }

    // Started, page ready, snapshot in.
    void live(const std::optional<MacNotificationRoute>& route = std::nullopt) {
        make(route);
        session->start();
        session->surfaceReady();
        ASSERT_TRUE(waitForStatus(liveStatus)) << session->status().toStdString();
    }

    QStringList ops() const {
        QStringList result;
        for (const QJsonObject& message : page) {
            result << message.value("op").toString();
        }
        return result;
    }

    MacNotificationRoute route(const QString& source, std::optional<double> createdAt) const {
        MacNotificationRoute r;
        r.profileID = profile.profileID;
        r.endpoint = MacNotificationRoute::endpointOf(profile);
        r.sessionID = "w1";
        r.source = source;
        r.name = "agent";
        r.createdAt = createdAt;
        return r;
    }

    ManualDelayClock clock;
    TestRelayServer server;
    TestChatHost host{server};
    ConnectionSettings profile = server.profile(ConnectionMode::direct);
    std::unique_ptr<MacAgentChatSession> session;
    QList<QJsonObject> page;
    QStringList unavailableReports;
};

} // namespace

TEST_F(ChatSessionTest, MainRoadFromStartToSnapshotAndAppendedMessages) {
    host.conversations[0].messages.append(
        MessagePackValue::fromMap({{"id", MessagePackValue::fromString("m9")},
                                   {"blob", MessagePackValue::fromBinary("\x01\x02")},
                                   {"ratio", MessagePackValue::fromDouble(std::nan(""))},
                                   {"big", MessagePackValue::fromUInt(18446744073709551615ull)},
                                   {"none", MessagePackValue::null()}}));
    make();
    session->start();
    session->start(); // a second start opens nothing more
    ASSERT_NE(server.waitForConnection(deadline), nullptr);
    session->surfaceReady();
    ASSERT_TRUE(waitForStatus(liveStatus)) << session->status().toStdString();
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_TRUE(session->connected());
    EXPECT_TRUE(session->capabilities().send);
    EXPECT_TRUE(session->capabilities().history);
    EXPECT_FALSE(session->supportsFileUploads());
    EXPECT_EQ(ops(), (QStringList{"theme", "clear", "snapshot"}));
    EXPECT_EQ(page[0].value("theme").toString(), "dark");

    const QJsonObject snapshot = page[2];
    EXPECT_EQ(QStringList(snapshot.keys()),
              (QStringList{"atHead", "capabilities", "cursor", "generation", "messages", "op", "status"}));
    EXPECT_EQ(snapshot.value("generation").toInteger(), host.generation());
    const QJsonArray messages = snapshot.value("messages").toArray();
    ASSERT_EQ(messages.size(), 4);
    EXPECT_EQ(messages[0].toObject().value("text").toString(), "line 0");
    const QJsonObject last = messages[3].toObject();
    EXPECT_TRUE(last.value("blob").isNull());
    EXPECT_TRUE(last.value("ratio").isNull());
    EXPECT_TRUE(last.value("none").isNull());
    EXPECT_EQ(last.value("big").toDouble(), 18446744073709551615.0);

    host.append(TestChatHost::message("m10", "assistant", "more"));
    ASSERT_TRUE(waitFor([&] { return page.size() == 4; }));
    EXPECT_EQ(page[3].value("op").toString(), "append");
    EXPECT_EQ(page[3].value("messages").toArray()[0].toObject().value("text").toString(), "more");

    // Working status and a theme change reach the page.
    host.conversations[0].status = "working";
    host.append(TestChatHost::message("m11", "tool", "run"));
    ASSERT_TRUE(waitForStatus("Agent 正在处理"));
    session->setTheme("light");
    EXPECT_EQ(page.last(), (QJsonObject{{"op", "theme"}, {"theme", "light"}}));
}

TEST_F(ChatSessionTest, PageMessagesWaitForNothingBeforeReadyAndAReadyAfterTheSnapshotResubscribes) {
    make();
    session->start();
    ASSERT_TRUE(waitForStatus(liveStatus));
    EXPECT_TRUE(page.isEmpty());
    const qint64 first = host.generation();
    session->surfaceReady();
    ASSERT_TRUE(waitFor([&] { return ops().contains("snapshot"); }));
    EXPECT_EQ(ops(), (QStringList{"theme", "clear", "snapshot"}));
    EXPECT_EQ(host.generation(), first + 1);
}

TEST_F(ChatSessionTest, RouteCheckComparesSourceAndCreationTime) {
    struct Case {
        const char* name;
        QString listedSource;
        double listedCreatedAt;
        QString routeSource;
        std::optional<double> routeCreatedAt;
        bool passes;
    };
    const Case cases[] = {
        {"same creation time", "pty", 1712000000123.5, "pty", 1712000000123.5, true},
        {"other creation time", "pty", 1712000000123.5, "pty", 1712000000999.0, false},
        {"herdr ignores it", "herdr", 1712000000123.5, "herdr", 5.0, true},
        {"no creation time", "pty", 1712000000123.5, "pty", std::nullopt, false},
        {"other source", "herdr", 1712000000123.5, "pty", 1712000000123.5, false},
    };
    for (const Case& c : cases) {
        host.sessions = {TestChatHost::Session{"w1", c.listedSource, c.listedCreatedAt}};
        page.clear();
        unavailableReports.clear();
        make(route(c.routeSource, c.routeCreatedAt));
        session->start();
        if (c.passes) {
            EXPECT_TRUE(waitForStatus(liveStatus)) << c.name << " " << session->status().toStdString();
            EXPECT_EQ(session->routeRejection(), std::nullopt) << c.name;
        } else {
            const QString text = "通知中的会话已结束或身份已改变，请从当前会话列表打开。";
            EXPECT_TRUE(waitFor([&] { return session->unavailable() == text; })) << c.name;
            EXPECT_EQ(session->routeRejection(), text) << c.name;
            EXPECT_EQ(unavailableReports, QStringList{text}) << c.name;
            EXPECT_EQ(session->status(), "对话模式不可用");
        }
        session->stop(MacAgentChatSession::surfaceClosedReason);
    }
}

TEST_F(ChatSessionTest, ARouteRejectionSurvivesStopAndStartUntilTheRouteChanges) {
    make(route("pty", 1.0));
    session->start();
    ASSERT_TRUE(waitFor([&] { return session->routeRejection().has_value(); }));
    const int connections = server.connectionCount();
    session->stop(MacAgentChatSession::surfaceClosedReason);
    session->start();
    EXPECT_EQ(session->unavailable(), session->routeRejection());
    QTest::qWait(50);
    EXPECT_EQ(server.connectionCount(), connections);

    session->setNotificationRoute(route("pty", 1712000000123.5));
    EXPECT_EQ(session->routeRejection(), std::nullopt);
    session->stop(MacAgentChatSession::surfaceClosedReason);
    session->start();
    EXPECT_TRUE(waitForStatus(liveStatus));

    // A route that names another session is refused before anything connects.
    MacNotificationRoute other = route("pty", 1712000000123.5);
    other.sessionID = "w2";
    session->stop(MacAgentChatSession::surfaceClosedReason);
    session->setNotificationRoute(other);
    session->start();
    EXPECT_EQ(session->unavailable(), "通知目标与当前会话不一致，请从会话列表打开。");
}

TEST_F(ChatSessionTest, WrongSecretEndsUnavailableWithoutReconnecting) {
    profile.secret = "wrong";
    make();
    session->start();
    ASSERT_TRUE(waitFor([&] { return session->unavailable().has_value(); }));
    EXPECT_EQ(session->unavailable(), "authentication failed");
    EXPECT_EQ(session->status(), "对话模式不可用");
    clock.advance(30s);
    QTest::qWait(50);
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(ChatSessionTest, FailureTextsDecideBetweenGivingUpAndReconnecting) {
    // A pin that does not match: our client's text names the fingerprint.
    TestRelayServer tls(TestRelayServer::Security::tls);
    ASSERT_TRUE(tls.isListening());
    profile = tls.profile(ConnectionMode::relay, "/r/" + QString(64, u'c'));
    profile.tlsFingerprint = QString(64, u'0');
    make();
    session->start();
    ASSERT_TRUE(waitFor([&] { return session->unavailable().has_value(); }))
        << session->status().toStdString();
    EXPECT_TRUE(session->unavailable()->contains("fingerprint", Qt::CaseInsensitive))
        << session->unavailable()->toStdString();
    clock.advance(10s);
    EXPECT_EQ(clock.scheduledCount(), 0);

    // A refused connection is worth another try.
    profile = server.profile(ConnectionMode::direct);
    profile.relayURL = QString("ws://127.0.0.1:%1/").arg(vltest::closedPort());
    make();
    session->start();
    ASSERT_TRUE(waitForStatus("连接中断，正在重连…"));
    EXPECT_EQ(session->unavailable(), std::nullopt);
    EXPECT_EQ(clock.scheduledCount(), 1);
}

TEST_F(ChatSessionTest, ADroppedConnectionReconnectsAfterThreeSecondsUnderANewGeneration) {
    live();
    const qint64 before = host.generation();
    vltest::TestRelayConnection* first = host.connection();
    first->abort();
    ASSERT_TRUE(waitForStatus("连接中断，正在重连…"));
    EXPECT_FALSE(session->connected());
    EXPECT_EQ(page.last(), (QJsonObject{{"op", "clear"}}));
    clock.advance(2999ms);
    QTest::qWait(50);
    EXPECT_EQ(server.connectionCount(), 1);
    clock.advance(1ms);
    ASSERT_TRUE(waitForStatus(liveStatus));
    EXPECT_EQ(server.connectionCount(), 2);
    EXPECT_GE(host.generation(), before + 2);

    // Replies of the old generation change nothing.
    const int shown = page.size();
    host.append(TestChatHost::message("late", "assistant", "late"), before);
    host.sendDelivery("whatever", "observed", before);
    host.append(TestChatHost::message("now", "assistant", "now"));
    ASSERT_TRUE(waitFor([&] { return page.size() == shown + 1; }));
    EXPECT_EQ(page.last().value("messages").toArray()[0].toObject().value("id").toString(), "now");
}

TEST_F(ChatSessionTest, NoSnapshotFifteenSecondsAfterTheLastStepIsUnavailable) {
    host.answersSubscribe = false;
    make();
    session->start();
    ASSERT_TRUE(waitFor([&] { return host.subscribes.size() == 1; }));
    ASSERT_TRUE(waitForStatus("正在读取对话…"));
    clock.advance(14999ms);
    EXPECT_EQ(session->unavailable(), std::nullopt);
    clock.advance(1ms);
    EXPECT_EQ(session->unavailable(), "Host 尚未提供对话视图，请检查连接或更新 Host 后重试");
    EXPECT_FALSE(session->connected());
}

TEST_F(ChatSessionTest, ConversationsThatCannotChatGiveTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(TestChatHost&)> setUp;
        QString text;
    };
    const QString noConversation = "此会话没有可读取的 Agent 对话记录，请使用终端";
    const Case cases[] = {
        {"chat false with a reason",
         [](TestChatHost& h) {
             h.conversations[0].chat = false;
             h.conversations[0].reason = "Codex 不支持";
         },
         "Codex 不支持"},
        {"chat false without one", [](TestChatHost& h) { h.conversations[0].chat = false; }, noConversation},
        {"missing", [](TestChatHost& h) { h.conversations[0].conversationId = "other"; }, noConversation},
        {"unavailable snapshot with error",
         [](TestChatHost& h) {
             h.conversations[0].status = "unavailable";
             h.conversations[0].error = "已退出";
         },
         "已退出"},
        {"unavailable snapshot, degraded",
         [](TestChatHost& h) {
             h.conversations[0].status = "unavailable";
             h.conversations[0].capabilities->insert("degraded", MessagePackValue::fromString("只读"));
         },
         "只读"},
        {"unavailable snapshot, nothing said",
         [](TestChatHost& h) { h.conversations[0].status = "unavailable"; }, "对话模式不可用"},
    };
    const auto original = host.conversations;
    for (const Case& c : cases) {
        host.conversations = original;
        c.setUp(host);
        make();
        session->start();
        EXPECT_TRUE(waitFor([&] { return session->unavailable().has_value(); })) << c.name;
        EXPECT_EQ(session->unavailable(), c.text) << c.name;
        EXPECT_FALSE(session->connected()) << c.name;
    }
}

TEST_F(ChatSessionTest, ErrorRepliesEndTheAwaitedStepOnly) {
    host.answersSubscribe = false;
    make();
    session->start();
    ASSERT_TRUE(waitFor([&] { return host.subscribes.size() == 1; }));
    host.sendError(QString("unrelated"), QString("ignored"));
    QTest::qWait(50);
    EXPECT_EQ(session->unavailable(), std::nullopt);
    host.sendError(std::nullopt, std::nullopt);
    ASSERT_TRUE(waitFor([&] { return session->unavailable().has_value(); }));
    EXPECT_EQ(session->unavailable(), "Host 无法打开对话，请更新 Host 后重试");

    // Live, an error without a request id is ignored.
    host.answersSubscribe = true;
    session->stop(MacAgentChatSession::surfaceClosedReason);
    page.clear();
    session->start();
    session->surfaceReady();
    ASSERT_TRUE(waitForStatus(liveStatus));
    host.sendError(std::nullopt, QString("stray"));
    host.append(TestChatHost::message("after", "assistant", "after"));
    ASSERT_TRUE(waitFor([&] { return ops().last() == "append"; }));
    EXPECT_EQ(session->unavailable(), std::nullopt);
}

TEST_F(ChatSessionTest, SendFollowsDeliveryUntilObserved) {
    host.deliveryScript = {"accepted", "delivered", "observed"};
    live();
    QSignalSpy changes(session.get(), &MacAgentChatSession::composerChanged);
    auto composer = session->composer();
    composer.draft = "请继续";
    session->setComposer(composer);
    ASSERT_TRUE(session->send(QString(" [Image: /tmp/a.png]")));
    EXPECT_EQ(session->composer().draft, "");
    EXPECT_EQ(session->composer().submittedText, "请继续 [Image: /tmp/a.png]");
    EXPECT_TRUE(session->composer().pending());
    EXPECT_FALSE(session->canSend("again")); // one open message at a time
    ASSERT_TRUE(waitFor([&] { return session->composer().state == AgentChatDeliveryState::observed; }));
    EXPECT_EQ(host.sends.size(), 1);
    EXPECT_EQ(host.sends[0].value("text").asString()->toStdString(), "请继续 [Image: /tmp/a.png]");
    EXPECT_EQ(session->composer().observedMessageID, "sent-1");
    EXPECT_EQ(session->composer().submittedText, std::nullopt);
    EXPECT_GT(changes.size(), 2);
    EXPECT_TRUE(session->canSend("again"));

    session->pushPendingSend();
    EXPECT_EQ(page.last().value("op").toString(), "pending");
    EXPECT_EQ(page.last().value("state").toString(), "observed");
    EXPECT_EQ(page.last().value("messageId").toString(), "sent-1");
    // The receipt time-out was cancelled: nothing changes later.
    clock.advance(60s);
    EXPECT_EQ(session->composer().state, AgentChatDeliveryState::observed);
}

TEST_F(ChatSessionTest, DeliveredThenSilenceTurnsUncertainAndNothingIsResent) {
    host.deliveryScript = {"accepted", "delivered"};
    live();
    auto composer = session->composer();
    composer.draft = "hello";
    session->setComposer(composer);
    ASSERT_TRUE(session->send());
    ASSERT_TRUE(waitFor([&] { return session->composer().state == AgentChatDeliveryState::delivered; }));
    clock.advance(44999ms);
    EXPECT_EQ(session->composer().state, AgentChatDeliveryState::delivered);
    clock.advance(1ms);
    EXPECT_EQ(session->composer().state, AgentChatDeliveryState::uncertain);
    EXPECT_EQ(session->composer().detail, "等待确认超时，请在终端检查；不会自动重发");
    EXPECT_EQ(session->composer().draft, "hello");
    EXPECT_TRUE(session->composer().restoredDraft);
    QTest::qWait(50);
    EXPECT_EQ(host.sends.size(), 1);

    // Observed after all: the untouched restored draft empties.
    host.sendDelivery(*session->composer().requestID, "observed", std::nullopt, std::nullopt, QString("m7"));
    ASSERT_TRUE(waitFor([&] { return session->composer().state == AgentChatDeliveryState::observed; }));
    EXPECT_EQ(session->composer().draft, "");
}

TEST_F(ChatSessionTest, FailedReportsAndUnwrittenSendsGiveTheTextBack) {
    host.deliveryScript = {"accepted"};
    bool refuse = false;
    make();
    session->makeTransport = [&](const ConnectionSettings& settings, vl::VantraloomClientListener* listener) {
        return std::make_unique<RefusingTransport>(settings, listener, refuse);
    };
    session->start();
    session->surfaceReady();
    ASSERT_TRUE(waitForStatus(liveStatus));

    auto composer = session->composer();
    composer.draft = "first";
    session->setComposer(composer);
    ASSERT_TRUE(session->send());
    ASSERT_TRUE(waitFor([&] { return host.sends.size() == 1; }));
    host.sendDelivery(*session->composer().requestID, "failed", std::nullopt, QString("busy"));
    ASSERT_TRUE(waitFor([&] { return session->composer().state == AgentChatDeliveryState::failed; }));
    EXPECT_EQ(session->composer().draft, "first");
    EXPECT_TRUE(session->composer().restoredDraft);
    EXPECT_EQ(session->composer().detail, "busy");

    composer = session->composer();
    composer.draft = "typed";
    composer.restoredDraft = false;
    session->setComposer(composer);
    refuse = true;
    EXPECT_FALSE(session->send(QString(" [Image: /x.png]")));
    EXPECT_EQ(session->composer().state, AgentChatDeliveryState::failed);
    EXPECT_EQ(session->composer().detail, "消息未写入连接，请重连后重试");
    EXPECT_EQ(session->composer().draft, "typed");
    EXPECT_FALSE(session->composer().restoredDraft);
    EXPECT_EQ(session->composer().submittedText, "typed [Image: /x.png]");
    clock.advance(60s);
    EXPECT_EQ(session->composer().detail, "消息未写入连接，请重连后重试");

    // An earlier-page request that is not written says so.
    session->loadEarlier(host.generation(), 0);
    EXPECT_EQ(session->status(), "历史请求未写入连接，请重连后重试");
}

TEST_F(ChatSessionTest, APendingSendTurnsUncertainOnReconnectOrPageReload) {
    host.deliveryScript = {};
    live();
    auto composer = session->composer();
    composer.draft = "one";
    session->setComposer(composer);
    ASSERT_TRUE(session->send());
    const qint64 before = host.generation();
    session->surfaceReady(); // the page was reloaded
    EXPECT_EQ(session->composer().state, AgentChatDeliveryState::uncertain);
    EXPECT_EQ(session->composer().detail, "对话页面重新加载，请检查之前的发送结果");
    ASSERT_TRUE(waitFor([&] { return host.generation() == before + 1; }));
    ASSERT_TRUE(waitForStatus(liveStatus));

    composer = session->composer();
    composer.draft = "two";
    session->setComposer(composer);
    ASSERT_TRUE(session->send());
    host.connection()->abort();
    ASSERT_TRUE(waitForStatus("连接中断，正在重连…"));
    EXPECT_EQ(session->composer().state, AgentChatDeliveryState::uncertain);
    EXPECT_EQ(session->composer().detail, "连接中断，无法继续确认；请检查终端");
    EXPECT_EQ(session->composer().draft, "two");

    session->stop(MacAgentChatSession::surfaceClosedReason);
    clock.advance(10s);
    QTest::qWait(50);
    EXPECT_EQ(server.connectionCount(), 1); // stopped: no reconnect
}

TEST_F(ChatSessionTest, PayloadLimitsCountUtf16Units) {
    live();
    EXPECT_TRUE(session->canSend(QString(16000, u'a')));
    EXPECT_FALSE(session->canSend(QString(16001, u'a')));
    EXPECT_TRUE(session->canSend(QString(15998, u'a') + "😀"));
    EXPECT_FALSE(session->canSend(QString(15999, u'a') + "😀"));
    EXPECT_FALSE(session->canSend(" \n\t\u3000"));
    EXPECT_TRUE(session->canSend(" x "));
    auto composer = session->composer();
    composer.draft = "ab";
    session->setComposer(composer);
    EXPECT_EQ(session->payload(QString(" [File: /f]")), "ab [File: /f]");
    EXPECT_EQ(session->payload(), "ab");
}

TEST_F(ChatSessionTest, EarlierPagesOneAtATimeForTheCurrentGeneration) {
    for (int i = 3; i < 60; ++i) {
        host.conversations[0].messages.append(TestChatHost::message(QString("m%1").arg(i), "assistant", "x"));
    }
    live();
    EXPECT_EQ(page.last().value("earlierCursor").toInteger(), 10);
    const qint64 generation = host.generation();

    session->loadEarlier(generation - 1, 10);
    session->loadEarlier(generation, 10);
    session->loadEarlier(generation, 10);
    ASSERT_TRUE(waitFor([&] { return ops().last() == "earlier"; }));
    EXPECT_EQ(host.earlierRequests.size(), 1);
    EXPECT_EQ(page.last().value("messages").toArray().size(), 10);
    EXPECT_EQ(page.last().value("atHead").toBool(), false);

    // Time-out, then a new request is possible; an error reply sets the status.
    host.answersEarlier = false;
    session->loadEarlier(generation, 5);
    ASSERT_TRUE(waitFor([&] { return host.earlierRequests.size() == 2; }));
    clock.advance(15s);
    EXPECT_EQ(session->status(), "加载更早记录超时，请重试");
    host.answersEarlier = true;
    host.earlierError = "历史已清理";
    session->loadEarlier(generation, 5);
    ASSERT_TRUE(waitForStatus("历史已清理"));
    EXPECT_EQ(host.earlierRequests.size(), 3);
    // An error message naming the request ends it too.
    host.answersEarlier = false;
    session->loadEarlier(generation, 5);
    ASSERT_TRUE(waitFor([&] { return host.earlierRequests.size() == 4; }));
    host.sendError(*host.earlierRequests.last().value("requestId").asString(), std::nullopt);
    ASSERT_TRUE(waitForStatus("无法加载更早记录，请重试"));
    EXPECT_EQ(session->unavailable(), std::nullopt);
}

TEST_F(ChatSessionTest, UploadsFollowTheirSubscription) {
    live();
    QList<vl::ControlMessage> results;
    QList<QUuid> expired;
    session->onUploadResult = [&](const vl::ControlMessage& message) { results.append(message); };
    session->onUploadExpired = [&](const QUuid& id) { expired.append(id); };
    ASSERT_TRUE(session->canAttach());

    const vl::TerminalImage file("text", vl::TerminalImage::documentMime, QString("notes.txt"));
    EXPECT_FALSE(session->upload(QUuid::createUuid(), file));
    const vl::TerminalImage image(QByteArray("\x89PNG", 4), vl::TerminalImage::pngMime);
    const QUuid current = QUuid::createUuid();
    ASSERT_TRUE(session->upload(current, image));
    ASSERT_TRUE(waitFor([&] { return results.size() == 1; }));
    EXPECT_EQ(host.uploads.size(), 1);
    EXPECT_EQ(*host.uploads[0].value("id").asString(), vl::UUIDText::string(current));
    EXPECT_EQ(*host.uploads[0].value("data").asBinary(), QByteArray("\x89PNG", 4));
    EXPECT_FALSE(host.uploads[0].contains("fileName"));
    EXPECT_EQ(results[0].string("path"), host.uploadPath);

    // Sent before a re-subscription: expired.
    host.answersUpload = false;
    const QUuid older = QUuid::createUuid();
    ASSERT_TRUE(session->upload(older, image));
    ASSERT_TRUE(waitFor([&] { return host.uploads.size() == 2; }));
    session->surfaceReady();
    ASSERT_TRUE(waitForStatus(liveStatus));
    host.send({{"t", MessagePackValue::fromString("session_upload_result")},
               {"id", MessagePackValue::fromString(vl::UUIDText::string(older))},
               {"sessionId", MessagePackValue::fromString("w1")},
               {"path", MessagePackValue::fromString("/p")}});
    ASSERT_TRUE(waitFor([&] { return expired.size() == 1; }));
    EXPECT_EQ(expired[0], older);

    // Sent before a close: ignored.
    const QUuid lost = QUuid::createUuid();
    ASSERT_TRUE(session->upload(lost, image));
    ASSERT_TRUE(waitFor([&] { return host.uploads.size() == 3; }));
    host.connection()->abort();
    ASSERT_TRUE(waitForStatus("连接中断，正在重连…"));
    clock.advance(3s);
    ASSERT_TRUE(waitForStatus(liveStatus));
    host.send({{"t", MessagePackValue::fromString("session_upload_result")},
               {"id", MessagePackValue::fromString(vl::UUIDText::string(lost))},
               {"sessionId", MessagePackValue::fromString("w1")},
               {"path", MessagePackValue::fromString("/p")}});
    host.append(TestChatHost::message("marker", "assistant", "marker"));
    ASSERT_TRUE(waitFor([&] { return ops().last() == "append"; }));
    EXPECT_EQ(results.size(), 1);
    EXPECT_EQ(expired.size(), 1);
}

TEST_F(ChatSessionTest, FileUploadsNeedTheFileAttachmentsCapability) {
    host.conversations[0].capabilities->insert("fileAttachments", MessagePackValue::fromBool(true));
    live();
    EXPECT_TRUE(session->supportsFileUploads());
    const vl::TerminalImage file("text", vl::TerminalImage::documentMime, QString("notes.txt"));
    ASSERT_TRUE(session->upload(QUuid::createUuid(), file));
    ASSERT_TRUE(waitFor([&] { return host.uploads.size() == 1; }));
    EXPECT_EQ(*host.uploads[0].value("fileName").asString(), "notes.txt");
    EXPECT_EQ(*host.uploads[0].value("mime").asString(), "application/octet-stream");
}

TEST_F(ChatSessionTest, ANewSessionForTheSameRelayHostAndSessionKeepsTheComposer) {
    make();
    auto composer = session->composer();
    composer.draft = "keep me";
    session->setComposer(composer);
    session.reset();

    ConnectionSettings blanks = profile;
    blanks.relayURL = "  " + profile.relayURL + "\n";
    MacAgentChatSession again("w1", blanks, std::nullopt, clock);
    EXPECT_EQ(again.composer().draft, "keep me");
    MacAgentChatSession otherSession("w2", profile, std::nullopt, clock);
    EXPECT_EQ(otherSession.composer().draft, "");
    ConnectionSettings otherHost = profile;
    otherHost.hostID = "h2";
    MacAgentChatSession elsewhere("w1", otherHost, std::nullopt, clock);
    EXPECT_EQ(elsewhere.composer().draft, "");
}
