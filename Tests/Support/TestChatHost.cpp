#include "Support/TestChatHost.h"

#include "Shared/records/RecordFields.h"

namespace vltest {

namespace {

using vl::MessagePackValue;
using vl::RecordFields;

MessagePackValue str(const QString& text) {
    return MessagePackValue::fromString(text);
}

QString stringField(const MessagePackValue::Map& map, const QString& key) {
    return RecordFields::string(map, key).value_or(QString());
}

} // namespace

TestChatHost::TestChatHost(TestRelayServer& server) {
    server.on("session_list", [this](TestRelayConnection& connection, const Map&) {
        m_connection = &connection;
        MessagePackValue::Array list;
        for (const Session& session : sessions) {
            Map entry{{"sessionId", str(session.sessionId)},
                      {"source", str(session.source)},
                      {"status", str(session.status)},
                      {"command", str("agent")}};
            if (session.createdAt != 0) {
                entry.insert("createdAt", MessagePackValue::fromDouble(session.createdAt));
            }
            list.append(MessagePackValue::fromMap(entry));
        }
        connection.sendControl(
            {{"t", str("session_list_result")}, {"sessions", MessagePackValue::fromArray(list)}});
    });
    server.on("agent_chat_list", [this](TestRelayConnection& connection, const Map& request) {
        m_connection = &connection;
        MessagePackValue::Array list;
        for (const Conversation& conversation : conversations) {
            Map entry{{"conversationId", str(conversation.conversationId)},
                      {"chat", MessagePackValue::fromBool(conversation.chat)},
                      {"status", str(conversation.status)}};
            if (conversation.reason) {
                entry.insert("reason", str(*conversation.reason));
            }
            list.append(MessagePackValue::fromMap(entry));
        }
        connection.sendControl({{"t", str("agent_chat_list_result")},
                                {"requestId", request.value("requestId")},
                                {"conversations", MessagePackValue::fromArray(list)}});
    });
    server.on("agent_chat_subscribe", [this](TestRelayConnection& connection, const Map& request) {
        m_connection = &connection;
        subscribes.append(request);
        m_generations.insert(&connection, RecordFields::integer(request, "generation").value_or(-1));
        const Conversation* found = conversation(stringField(request, "conversationId"));
        if (!answersSubscribe || !found) {
            return;
        }
        Map snapshot = transcript(*found, found->messages.size());
        snapshot.insert("t", str("agent_chat_snapshot"));
        snapshot.insert("requestId", request.value("requestId"));
        snapshot.insert("conversationId", request.value("conversationId"));
        snapshot.insert("generation", request.value("generation"));
        snapshot.insert("status", str(found->status));
        if (found->error) {
            snapshot.insert("error", str(*found->error));
        }
        if (found->capabilities) {
            snapshot.insert("capabilities", MessagePackValue::fromMap(*found->capabilities));
        }
        // Keys the page has no use for; the session must not pass them on.
        snapshot.insert("hostSecret", str("not for the page"));
        connection.sendControl(snapshot);
    });
    server.on("agent_chat_send", [this](TestRelayConnection& connection, const Map& request) {
        m_connection = &connection;
        sends.append(request);
        const QString requestId = stringField(request, "requestId");
        for (const QString& state : deliveryScript) {
            if (state == "observed") {
                const QString id = QStringLiteral("sent-%1").arg(++m_sent);
                if (Conversation* found = conversation(stringField(request, "conversationId"))) {
                    found->messages.append(message(id, "user", stringField(request, "text")));
                    append(found->messages.last());
                }
                sendDelivery(requestId, state, std::nullopt, std::nullopt, id);
            } else {
                sendDelivery(requestId, state);
            }
        }
    });
    server.on("agent_chat_earlier", [this](TestRelayConnection& connection, const Map& request) {
        m_connection = &connection;
        earlierRequests.append(request);
        if (!answersEarlier) {
            return;
        }
        Map reply{{"t", str("agent_chat_earlier_result")},
                  {"requestId", request.value("requestId")},
                  {"conversationId", request.value("conversationId")},
                  {"generation", request.value("generation")}};
        if (earlierError) {
            reply.insert("error", str(*earlierError));
        } else if (const Conversation* found = conversation(stringField(request, "conversationId"))) {
            const qsizetype cursor = RecordFields::integer(request, "cursor").value_or(0);
            const Map page = transcript(*found, std::min(cursor, found->messages.size()));
            for (auto it = page.begin(); it != page.end(); ++it) {
                reply.insert(it.key(), it.value());
            }
        }
        connection.sendControl(reply);
    });
    server.on("session_upload", [this](TestRelayConnection& connection, const Map& request) {
        m_connection = &connection;
        uploads.append(request);
        if (!answersUpload) {
            return;
        }
        Map reply{{"t", str("session_upload_result")},
                  {"id", request.value("id")},
                  {"sessionId", request.value("sessionId")}};
        if (uploadError) {
            reply.insert("error", str(*uploadError));
        } else {
            reply.insert("path", str(uploadPath));
        }
        connection.sendControl(reply);
    });
}

TestChatHost::Map TestChatHost::defaultCapabilities() {
    return {{"history", MessagePackValue::fromBool(true)},
            {"send", MessagePackValue::fromBool(true)},
            {"attachments", MessagePackValue::fromBool(true)},
            {"terminal", MessagePackValue::fromBool(true)}};
}

TestChatHost::Value TestChatHost::message(const QString& id, const QString& role, const QString& text) {
    return MessagePackValue::fromMap({{"id", str(id)},
                                      {"role", str(role)},
                                      {"text", str(text)},
                                      {"at", MessagePackValue::fromInt(1712345678000)}});
}

qint64 TestChatHost::generation() const {
    return m_connection ? m_generations.value(m_connection, -1) : -1;
}

TestChatHost::Conversation* TestChatHost::conversation(const QString& id) {
    for (Conversation& conversation : conversations) {
        if (conversation.conversationId == id) {
            return &conversation;
        }
    }
    return nullptr;
}

TestChatHost::Map TestChatHost::transcript(const Conversation& conversation, qsizetype end) const {
    const qsizetype start = std::max<qsizetype>(0, end - pageSize);
    Map page{{"messages", MessagePackValue::fromArray(conversation.messages.mid(start, end - start))},
             {"cursor", MessagePackValue::fromInt(start)},
             {"atHead", MessagePackValue::fromBool(end == conversation.messages.size())}};
    if (start > 0) {
        page.insert("earlierCursor", MessagePackValue::fromInt(start));
    }
    return page;
}

void TestChatHost::send(const Map& fields, TestRelayConnection* to) {
    if (TestRelayConnection* target = to ? to : m_connection.data()) {
        target->sendControl(fields);
    }
}

void TestChatHost::append(const Value& message, std::optional<qint64> generation, TestRelayConnection* to) {
    TestRelayConnection* target = to ? to : m_connection.data();
    if (!target) {
        return;
    }
    const QString conversationId = conversations.isEmpty() ? QString() : conversations.first().conversationId;
    Map fields{
        {"t", str("agent_chat_append")},
        {"conversationId", str(conversationId)},
        {"generation", MessagePackValue::fromInt(generation.value_or(m_generations.value(target, -1)))},
        {"status", str(conversations.isEmpty() ? "idle" : conversations.first().status)},
        {"messages", MessagePackValue::fromArray({message})}};
    if (!conversations.isEmpty() && conversations.first().capabilities) {
        fields.insert("capabilities", MessagePackValue::fromMap(*conversations.first().capabilities));
    }
    target->sendControl(fields);
}

void TestChatHost::sendDelivery(const QString& requestId, const QString& state,
                                std::optional<qint64> generation, std::optional<QString> error,
                                std::optional<QString> messageId) {
    Map fields{
        {"t", str("agent_chat_delivery")},
        {"requestId", str(requestId)},
        {"conversationId", str(conversations.isEmpty() ? QString() : conversations.first().conversationId)},
        {"generation", MessagePackValue::fromInt(generation.value_or(this->generation()))},
        {"state", str(state)},
        {"at", MessagePackValue::fromInt(1712345679000)}};
    if (error) {
        fields.insert("error", str(*error));
    }
    if (messageId) {
        fields.insert("messageId", str(*messageId));
    }
    send(fields);
}

void TestChatHost::sendError(std::optional<QString> requestId, std::optional<QString> text) {
    Map fields{{"t", str("error")}};
    if (requestId) {
        fields.insert("requestId", str(*requestId));
    }
    if (text) {
        fields.insert("message", str(*text));
    }
    send(fields);
}

} // namespace vltest
