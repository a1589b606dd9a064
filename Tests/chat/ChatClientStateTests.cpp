#include "Support/QtPrinters.h"
#include "chat/AgentChatComposerState.h"
#include "chat/AgentChatSubscription.h"
#include "chat/SessionUIPreference.h"
#include "platform/UserDefaults.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using vl::AgentChatComposerState;
using vl::AgentChatDelivery;
using vl::AgentChatDeliveryState;
using vl::AgentChatSubscription;
using vl::ControlMessage;
using vl::MessagePackValue;
using vl::SessionUIPreference;

namespace {

using State = AgentChatDeliveryState;

AgentChatSubscription live(const QString& id = "c1", qint64 generation = 3) {
    AgentChatSubscription subscription(id);
    subscription.generation = generation;
    subscription.active = true;
    return subscription;
}

ControlMessage message(std::initializer_list<std::pair<QString, MessagePackValue>> fields) {
    return ControlMessage{MessagePackValue::Map(fields)};
}

AgentChatDelivery report(State state, const QString& requestID = "r1", qint64 generation = 2,
                         std::optional<QString> messageID = std::nullopt,
                         std::optional<QString> error = std::nullopt) {
    return AgentChatDelivery{requestID, "c1", generation, state, 0, messageID, error};
}

// A composer that sent "hello" as r1 under generation 2 and is now in `state`.
AgentChatComposerState sent(std::optional<State> state, const QString& draft = "") {
    AgentChatComposerState composer;
    composer.draft = draft;
    composer.requestID = "r1";
    composer.generation = 2;
    composer.submittedText = "hello";
    composer.state = state;
    return composer;
}

} // namespace

TEST(AgentChatSubscription, EarlierBuildsTheRequestOnlyWhileLiveAndForACursorOfZeroOrMore) {
    const auto fields = live().earlier("R", 0);
    ASSERT_TRUE(fields);
    EXPECT_EQ(*fields, (MessagePackValue::Map{
                           {"t", MessagePackValue::fromString("agent_chat_earlier")},
                           {"requestId", MessagePackValue::fromString("R")},
                           {"conversationId", MessagePackValue::fromString("c1")},
                           {"generation", MessagePackValue::fromInt(3)},
                           {"cursor", MessagePackValue::fromInt(0)},
                       }));
    EXPECT_FALSE(live().earlier("R", -1));
    AgentChatSubscription closed = live();
    closed.active = false;
    EXPECT_FALSE(closed.earlier("R", 5));
    EXPECT_EQ(AgentChatSubscription("x"), AgentChatSubscription("x"));
    EXPECT_EQ(AgentChatSubscription("x").generation, 0);
    EXPECT_FALSE(AgentChatSubscription("x").active);
}

TEST(AgentChatSubscription, AcceptsOnlyItsConversationAndGenerationAsIntegers) {
    const auto conversation = MessagePackValue::fromString("c1");
    struct Case {
        const char* name;
        ControlMessage message;
        bool accepted;
    };
    const Case cases[] = {
        {"unsigned generation",
         message({{"conversationId", conversation}, {"generation", MessagePackValue::fromUInt(3)}}), true},
        {"signed generation",
         message({{"conversationId", conversation}, {"generation", MessagePackValue::fromInt(3)}}), true},
        {"integral double",
         message({{"conversationId", conversation}, {"generation", MessagePackValue::fromDouble(3.0)}}),
         true},
        {"fractional double",
         message({{"conversationId", conversation}, {"generation", MessagePackValue::fromDouble(3.5)}}),
         false},
        {"older generation",
         message({{"conversationId", conversation}, {"generation", MessagePackValue::fromInt(2)}}), false},
        {"generation as text",
         message({{"conversationId", conversation}, {"generation", MessagePackValue::fromString("3")}}),
         false},
        {"no generation", message({{"conversationId", conversation}}), false},
        {"other conversation",
         message({{"conversationId", MessagePackValue::fromString("c2")},
                  {"generation", MessagePackValue::fromInt(3)}}),
         false},
        {"conversation as binary",
         message({{"conversationId", MessagePackValue::fromBinary("c1")},
                  {"generation", MessagePackValue::fromInt(3)}}),
         false},
        {"no conversation", message({{"generation", MessagePackValue::fromInt(3)}}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(live().accepts(c.message), c.accepted) << c.name;
    }
    AgentChatSubscription inactive = live();
    inactive.active = false;
    EXPECT_FALSE(inactive.accepts(cases[0].message));
}

TEST(AgentChatComposerState, TransitionTableOfEveryStateAndReport) {
    const std::optional<State> from[] = {State::accepted,  State::delivered, State::observed,
                                         State::uncertain, State::failed,    std::nullopt};
    const State reports[] = {State::accepted, State::delivered, State::observed, State::uncertain,
                             State::failed};
    // Rows: from; columns: report.
    const bool applied[6][5] = {
        {true, true, true, true, true},      {true, true, true, true, true},
        {false, false, false, false, false}, {false, false, true, true, true},
        {false, false, true, true, true},    {false, false, true, true, true},
    };
    for (int row = 0; row < 6; ++row) {
        for (int column = 0; column < 5; ++column) {
            AgentChatComposerState composer = sent(from[row], "typed");
            const AgentChatComposerState before = composer;
            const bool result = composer.apply(report(reports[column]));
            EXPECT_EQ(result, applied[row][column]) << row << "x" << column;
            if (result) {
                EXPECT_EQ(composer.state, reports[column]);
            } else {
                EXPECT_EQ(composer, before) << row << "x" << column;
            }
        }
    }
}

TEST(AgentChatComposerState, ReportsOfAnotherRequestOrGenerationOrWithoutASendAreRefused) {
    AgentChatComposerState composer = sent(State::accepted);
    EXPECT_FALSE(composer.apply(report(State::delivered, "r2")));
    EXPECT_FALSE(composer.apply(report(State::delivered, "r1", 3)));
    EXPECT_EQ(composer, sent(State::accepted));
    AgentChatComposerState fresh;
    EXPECT_FALSE(fresh.apply(report(State::observed)));
    EXPECT_EQ(fresh, AgentChatComposerState());
}

TEST(AgentChatComposerState, AppliedReportsSetDetailAndKeepTheObservedMessageId) {
    AgentChatComposerState composer = sent(State::accepted);
    composer.detail = "old";
    ASSERT_TRUE(composer.apply(report(State::delivered, "r1", 2, QString("m1"))));
    EXPECT_EQ(composer.detail, std::nullopt);
    EXPECT_EQ(composer.observedMessageID, "m1");
    ASSERT_TRUE(composer.apply(report(State::accepted))); // accepted after delivered goes back
    EXPECT_EQ(composer.state, State::accepted);
    EXPECT_EQ(composer.observedMessageID, "m1");
    EXPECT_TRUE(composer.pending());
}

TEST(AgentChatComposerState, FailureRestoresAnEmptyDraftAndObservationClearsItWhenUntouched) {
    // Failed with an empty draft: the text comes back.
    AgentChatComposerState composer = sent(State::accepted);
    ASSERT_TRUE(composer.apply(report(State::failed, "r1", 2, std::nullopt, QString("busy"))));
    EXPECT_EQ(composer.draft, "hello");
    EXPECT_TRUE(composer.restoredDraft);
    EXPECT_EQ(composer.submittedText, "hello");
    EXPECT_EQ(composer.detail, "busy");
    EXPECT_FALSE(composer.pending());

    // Observed after all, the restored draft untouched: it empties.
    AgentChatComposerState untouched = composer;
    ASSERT_TRUE(untouched.apply(report(State::observed, "r1", 2, QString("m9"))));
    EXPECT_EQ(untouched.draft, "");
    EXPECT_FALSE(untouched.restoredDraft);
    EXPECT_EQ(untouched.submittedText, std::nullopt);
    EXPECT_EQ(untouched.observedMessageID, "m9");

    // Observed after the user edited the restored draft: the edit stays.
    AgentChatComposerState edited = composer;
    edited.draft = "hello, again";
    ASSERT_TRUE(edited.apply(report(State::observed)));
    EXPECT_EQ(edited.draft, "hello, again");
    EXPECT_TRUE(edited.restoredDraft);
    EXPECT_EQ(edited.submittedText, std::nullopt);

    // Failed while the user has typed something new: the new text stays.
    AgentChatComposerState typing = sent(State::delivered, "new words");
    ASSERT_TRUE(typing.apply(report(State::uncertain)));
    EXPECT_EQ(typing.draft, "new words");
    EXPECT_FALSE(typing.restoredDraft);
}

TEST(AgentChatComposerState, LoseConfirmationOnlyWhilePending) {
    for (const std::optional<State> state :
         {std::optional<State>(State::accepted), std::optional<State>(State::delivered)}) {
        AgentChatComposerState composer = sent(state);
        composer.loseConfirmation("连接中断");
        EXPECT_EQ(composer.state, State::uncertain);
        EXPECT_EQ(composer.detail, "连接中断");
        EXPECT_EQ(composer.draft, "hello");
        EXPECT_TRUE(composer.restoredDraft);
    }
    for (const std::optional<State> state :
         {std::optional<State>(State::failed), std::optional<State>(State::observed),
          std::optional<State>(State::uncertain), std::optional<State>()}) {
        AgentChatComposerState composer = sent(state);
        composer.loseConfirmation("x");
        EXPECT_EQ(composer, sent(state));
    }
    AgentChatComposerState typing = sent(State::accepted, "mine");
    typing.loseConfirmation("x");
    EXPECT_EQ(typing.draft, "mine");
    EXPECT_FALSE(typing.restoredDraft);
}

TEST(SessionUIPreference, LoadsExactRawValuesOnly) {
    QTemporaryDir dir;
    vl::UserDefaults defaults(dir.path() + "/d.ini");
    EXPECT_EQ(SessionUIPreference::load(defaults), SessionUIPreference::automatic);
    const std::pair<QVariant, SessionUIPreference> cases[] = {
        {"chat", SessionUIPreference::chat},       {"terminal", SessionUIPreference::terminal},
        {"auto", SessionUIPreference::automatic},  {"Chat", SessionUIPreference::automatic},
        {" chat", SessionUIPreference::automatic}, {"", SessionUIPreference::automatic},
        {42, SessionUIPreference::automatic},
    };
    for (const auto& [stored, expected] : cases) {
        defaults.setValue(SessionUIPreference::defaultsKey, stored);
        EXPECT_EQ(SessionUIPreference::load(defaults), expected) << stored.toString().toStdString();
    }
    EXPECT_EQ(SessionUIPreference(SessionUIPreference::automatic).rawValue(), "auto");
}

TEST(SessionUIPreference, StartsInChat) {
    const SessionUIPreference automatic = SessionUIPreference::automatic;
    const SessionUIPreference chat = SessionUIPreference::chat;
    const SessionUIPreference terminal = SessionUIPreference::terminal;
    EXPECT_TRUE(automatic.startsInChat(QString("herdr:3"), "pty"));
    EXPECT_TRUE(automatic.startsInChat(QString("w1"), "herdr"));
    EXPECT_FALSE(automatic.startsInChat(QString("w1"), "Herdr"));
    EXPECT_FALSE(automatic.startsInChat(QString("w1"), "pty"));
    EXPECT_FALSE(automatic.startsInChat(std::nullopt, "herdr"));
    EXPECT_TRUE(chat.startsInChat(QString("w1"), "pty"));
    EXPECT_FALSE(chat.startsInChat(std::nullopt, "herdr"));
    EXPECT_FALSE(terminal.startsInChat(QString("herdr:3"), "herdr"));
}
