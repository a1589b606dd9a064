#pragma once

#include "Support/TestRelayServer.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

namespace vltest {

// The agent-chat side of a Host, on a TestRelayServer: it holds sessions and conversations and
// answers "session_list", "agent_chat_list", "agent_chat_subscribe", "agent_chat_send",
// "agent_chat_earlier" and "session_upload"; a test makes it speak on its own (appended messages,
// delivery reports, stray errors, replies of an old generation) or drops the connection through
// the connection itself.
//
// A chat message, as the Host sends it and the chat page shows it, is a map:
//   {"id": "m3", "role": "user" | "assistant" | "tool" | "system", "text": "…", "at": ms since 1970}
// Snapshots and earlier pages carry "messages" (oldest first), "cursor" (the index of the first
// message sent), "earlierCursor" (where the page before it starts; absent at the beginning) and
// "atHead" (the newest message is included).
class TestChatHost : public QObject {
    Q_OBJECT
public:
    using Map = vl::MessagePackValue::Map;
    using Value = vl::MessagePackValue;

    struct Session {
        QString sessionId;
        QString source = QStringLiteral("pty");
        // Milliseconds since 1970; 0 leaves the key out.
        double createdAt = 0;
        QString status = QStringLiteral("waiting");
    };

    struct Conversation {
        QString conversationId;
        bool chat = true;
        std::optional<QString> reason;
        // The conversation's "status": "idle", "working", "empty", "loading", "unavailable".
        QString status = QStringLiteral("idle");
        std::optional<QString> error;
        // Sent as given; std::nullopt leaves "capabilities" out.
        std::optional<Map> capabilities = defaultCapabilities();
        QList<Value> messages;
    };

    explicit TestChatHost(TestRelayServer& server);

    static Map defaultCapabilities();
    // One chat message.
    static Value message(const QString& id, const QString& role, const QString& text);

    QList<Session> sessions;
    QList<Conversation> conversations;
    // How many of the newest messages a snapshot carries, and how many older ones an earlier page.
    int pageSize = 50;

    // Subscribe requests go unanswered while false.
    bool answersSubscribe = true;
    // The delivery reports sent at once for every "agent_chat_send" (empty: silence). "observed"
    // also appends the sent text to the conversation as message "sent-<n>" and sends it.
    QStringList deliveryScript = {QStringLiteral("accepted"), QStringLiteral("delivered")};
    // Earlier-page requests go unanswered while false; answered with this "error" when set.
    bool answersEarlier = true;
    std::optional<QString> earlierError;
    // Upload requests go unanswered while false; answered with `uploadError` when set, else with
    // `uploadPath`.
    bool answersUpload = true;
    std::optional<QString> uploadError;
    QString uploadPath = QStringLiteral("/tmp/vl-attachments/image.png");

    // The connection that sent the last request, and the generation of its last subscribe.
    TestRelayConnection* connection() const { return m_connection; }
    qint64 generation() const;
    // Requests received, all connections together.
    QList<Map> subscribes;
    QList<Map> sends;
    QList<Map> earlierRequests;
    QList<Map> uploads;

    // Speaking on the last connection (or `to`). Without a generation the current one is used.
    void append(const Value& message, std::optional<qint64> generation = std::nullopt,
                TestRelayConnection* to = nullptr);
    void sendDelivery(const QString& requestId, const QString& state,
                      std::optional<qint64> generation = std::nullopt,
                      std::optional<QString> error = std::nullopt,
                      std::optional<QString> messageId = std::nullopt);
    void sendError(std::optional<QString> requestId, std::optional<QString> text);
    // Any control message.
    void send(const Map& fields, TestRelayConnection* to = nullptr);

    Conversation* conversation(const QString& id);

private:
    Map transcript(const Conversation& conversation, qsizetype end) const;

    QPointer<TestRelayConnection> m_connection;
    QHash<const TestRelayConnection*, qint64> m_generations;
    int m_sent = 0;
};

} // namespace vltest
