#include "Shared/records/AgentChatCapabilities.h"
#include "Shared/records/AgentChatConversation.h"
#include "Shared/records/AgentChatDelivery.h"
#include "Support/Printers.h"

#include <gtest/gtest.h>

using vl::AgentChatCapabilities;
using vl::AgentChatConversation;
using vl::AgentChatDelivery;
using vl::AgentChatDeliveryState;
using V = vl::MessagePackValue;

TEST(AgentChatCapabilities, OnlyTerminalDefaultsToOn) {
    const V::Map empty;
    EXPECT_EQ(AgentChatCapabilities::fromMap(&empty), AgentChatCapabilities::fromMap(nullptr));
    EXPECT_TRUE(AgentChatCapabilities::fromMap(nullptr).terminal);
    const V::Map notBoolean{{"terminal", V::fromUInt(0)}, {"send", V::fromUInt(1)}};
    EXPECT_EQ(AgentChatCapabilities::fromMap(&notBoolean), AgentChatCapabilities());

    const V::Map all{{"history", V::fromBool(true)},        {"send", V::fromBool(true)},
                     {"stop", V::fromBool(true)},           {"attachments", V::fromBool(true)},
                     {"approvals", V::fromBool(true)},      {"questions", V::fromBool(true)},
                     {"terminal", V::fromBool(false)},      {"degraded", V::fromString("read only")},
                     {"fileAttachments", V::fromBool(true)}};
    EXPECT_EQ(AgentChatCapabilities::fromMap(&all),
              (AgentChatCapabilities{true, true, true, true, true, true, false, QString("read only")}));
}

TEST(AgentChatConversation, NeedsOnlyItsId) {
    const auto minimal = AgentChatConversation::fromMap({{"conversationId", V::fromString("c1")}});
    ASSERT_TRUE(minimal);
    EXPECT_EQ(*minimal, (AgentChatConversation{"c1", "", {}, {}, {}, "unknown", false, {}}));
    const auto full = AgentChatConversation::fromMap({{"conversationId", V::fromString("c1")},
                                                      {"paneId", V::fromString("p")},
                                                      {"provider", V::fromString("claude")},
                                                      {"title", V::fromString("")},
                                                      {"workspace", V::fromString("/w")},
                                                      {"status", V::fromString("working")},
                                                      {"chat", V::fromBool(true)},
                                                      {"reason", V::fromString("no transcript")}});
    EXPECT_EQ(*full, (AgentChatConversation{"c1", "p", QString("claude"), QString(""), QString("/w"),
                                            "working", true, QString("no transcript")}));
    EXPECT_FALSE(AgentChatConversation::fromMap({{"conversationId", V::fromUInt(1)}}));
    EXPECT_FALSE(AgentChatConversation::fromMap({{"paneId", V::fromString("p")}}));
}

TEST(AgentChatDelivery, NeedsItsFourKeys) {
    const V::Map base{{"requestId", V::fromString("R")},
                      {"conversationId", V::fromString("c1")},
                      {"generation", V::fromDouble(3.0)},
                      {"state", V::fromString("delivered")}};
    const auto read = AgentChatDelivery::fromMap(base);
    EXPECT_EQ(read, (AgentChatDelivery{"R", "c1", 3, AgentChatDeliveryState::delivered, 0, {}, {}}));

    const auto with = [&](const char* key, V value) {
        V::Map map = base;
        map.insert(key, value);
        return AgentChatDelivery::fromMap(map);
    };
    EXPECT_EQ(with("at", V::fromUInt(1765550000000))->atMilliseconds, 1765550000000.0);
    EXPECT_EQ(with("at", V::fromString("now"))->atMilliseconds, 0);
    EXPECT_EQ(with("messageId", V::fromString("m"))->messageID, "m");
    EXPECT_EQ(with("error", V::fromString("send failed"))->error, "send failed");
    EXPECT_FALSE(with("generation", V::fromInt(-1)));
    EXPECT_FALSE(with("generation", V::fromDouble(3.5)));
    EXPECT_FALSE(with("state", V::fromString("sent")));
    EXPECT_FALSE(with("state", V::fromString("Delivered")));
    for (const char* key : {"requestId", "conversationId", "generation", "state"}) {
        V::Map map = base;
        map.remove(key);
        EXPECT_FALSE(AgentChatDelivery::fromMap(map)) << key;
    }
}

TEST(AgentChatDeliveryState, RawValuesRoundTrip) {
    for (const char* raw : {"accepted", "delivered", "observed", "uncertain", "failed"}) {
        const auto state = vl::agentChatDeliveryStateFromRaw(raw);
        ASSERT_TRUE(state) << raw;
        EXPECT_EQ(vl::rawValue(*state), raw);
    }
    EXPECT_FALSE(vl::agentChatDeliveryStateFromRaw(""));
}
