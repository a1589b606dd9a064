#include "Shared/records/ControlMessage.h"
#include "Shared/records/NativeTerminalScroll.h"
#include "Shared/records/SessionInfo.h"
#include "Support/Printers.h"

#include <QSet>
#include <gtest/gtest.h>
#include <limits>

using vl::ControlMessage;
using vl::SessionInfo;
using V = vl::MessagePackValue;

namespace {

V::Map session(V::Map extra) {
    extra.insert("sessionId", V::fromString("s1"));
    return extra;
}

} // namespace

TEST(SessionInfo, OnlyTheIdIsRequired) {
    const std::optional<SessionInfo> minimal = SessionInfo::fromMap({{"sessionId", V::fromString("s1")}});
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->sessionID, "s1");
    EXPECT_EQ(minimal->command, "s1");
    EXPECT_EQ(minimal->cols, 80);
    EXPECT_EQ(minimal->rows, 24);
    EXPECT_EQ(minimal->createdAtMilliseconds, 0);
    EXPECT_EQ(minimal->viewers, 0);
    EXPECT_EQ(minimal->source, "pty");
    EXPECT_FALSE(minimal->name || minimal->workspace || minimal->paneID || minimal->agent ||
                 minimal->status || minimal->completedAtMilliseconds || minimal->preview);

    EXPECT_FALSE(SessionInfo::fromMap({}));
    EXPECT_FALSE(SessionInfo::fromMap({{"sessionId", V::fromUInt(1)}}));
    // Nothing else is checked: an empty id, a negative size and an unknown source are kept.
    const auto odd = SessionInfo::fromMap(
        {{"sessionId", V::fromString("")}, {"cols", V::fromInt(-3)}, {"source", V::fromString("tmux")}});
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->cols, -3);
    EXPECT_EQ(odd->source, "tmux");
}

TEST(SessionInfo, ReadsEveryKey) {
    const auto full = SessionInfo::fromMap(session({
        {"command", V::fromString("claude")},
        {"cols", V::fromUInt(132)},
        {"rows", V::fromInt(50)},
        {"createdAt", V::fromUInt(1765550000000)},
        {"viewers", V::fromUInt(2)},
        {"source", V::fromString("herdr")},
        {"name", V::fromString("")},
        {"workspace", V::fromString("/srv/app")},
        {"paneId", V::fromString("p1")},
        {"agent", V::fromString("codex")},
        {"status", V::fromString("working")},
        {"completedAt", V::fromDouble(1765550001000.5)},
        {"preview", V::fromString("done \u2713")},
    }));
    ASSERT_TRUE(full);
    const SessionInfo expected{"s1",
                               "claude",
                               132,
                               50,
                               1765550000000.0,
                               2,
                               "herdr",
                               "",
                               "/srv/app",
                               "p1",
                               "codex",
                               "working",
                               1765550001000.5,
                               QString::fromUtf8("done \u2713")};
    EXPECT_EQ(*full, expected);
    EXPECT_EQ(qHash(*full), qHash(expected));
    EXPECT_EQ((QSet<SessionInfo>{*full, expected}).size(), 1);
}

TEST(SessionInfo, NumbersFollowTheIntegerAndNumberRules) {
    const struct {
        V::Map extra;
        qint64 cols;
        double createdAt;
        std::optional<double> completedAt;
    } cases[] = {
        {{{"cols", V::fromDouble(120.0)}}, 120, 0, std::nullopt},
        {{{"cols", V::fromDouble(120.5)}}, 80, 0, std::nullopt},
        {{{"cols", V::fromUInt(std::numeric_limits<quint64>::max())}}, 80, 0, std::nullopt},
        {{{"cols", V::fromString("120")}}, 80, 0, std::nullopt},
        {{{"createdAt", V::fromInt(1700)}, {"completedAt", V::fromInt(1800)}}, 80, 1700, 1800},
        {{{"createdAt", V::fromUInt(1700)}, {"completedAt", V::fromUInt(1800)}}, 80, 1700, 1800},
        {{{"createdAt", V::fromDouble(1700)}, {"completedAt", V::fromDouble(1800)}}, 80, 1700, 1800},
        {{{"createdAt", V::fromString("1700")}, {"completedAt", V::fromString("1800")}}, 80, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = SessionInfo::fromMap(session(c.extra));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->cols, c.cols) << testing::PrintToString(V::fromMap(c.extra));
        EXPECT_EQ(read->createdAtMilliseconds, c.createdAt) << testing::PrintToString(V::fromMap(c.extra));
        EXPECT_EQ(read->completedAtMilliseconds, c.completedAt)
            << testing::PrintToString(V::fromMap(c.extra));
    }
    EXPECT_EQ(SessionInfo::fromMap(session({{"command", V::fromString("")}}))->command, "s1");
    EXPECT_EQ(SessionInfo::fromMap(session({{"command", V::fromUInt(7)}}))->command, "s1");
}

TEST(ControlMessage, SessionsKeepsTheElementsThatDecodeInOrder) {
    const ControlMessage mixed{{{"t", V::fromString("session_list_result")},
                                {"sessions", V::fromArray({
                                                 V::fromMap({{"sessionId", V::fromString("a")}}),
                                                 V::fromString("b"),
                                                 V::fromMap({{"command", V::fromString("no id")}}),
                                                 V::fromMap({{"sessionId", V::fromUInt(3)}}),
                                                 V::fromMap({{"sessionId", V::fromString("c")}}),
                                             })}}};
    QStringList ids;
    for (const SessionInfo& s : mixed.sessions()) {
        ids.append(s.sessionID);
    }
    EXPECT_EQ(ids, QStringList({"a", "c"}));

    EXPECT_TRUE((ControlMessage{{{"sessions", V::fromMap({{"sessionId", V::fromString("a")}})}}}
                     .sessions()
                     .isEmpty()));
    EXPECT_TRUE(ControlMessage{}.sessions().isEmpty());
}

TEST(ControlMessage, HostsNeedAnIdAndFallBackToItForTheName) {
    const ControlMessage message{
        {{"hosts", V::fromArray({
                       V::fromMap({{"hostId", V::fromString("h1")}, {"name", V::fromString("")}}),
                       V::fromMap({{"name", V::fromString("no id")}}),
                       V::fromMap({}),
                       V::fromUInt(4),
                       V::fromMap({{"hostId", V::fromString("h2")}, {"name", V::fromUInt(2)}}),
                       V::fromMap({{"hostId", V::fromString("h3")}, {"name", V::fromString("Build box")}}),
                   })},
         {"selectedHostId", V::fromString("h3")}}};
    const QList<vl::HostInfo> expected{{"h1", "h1"}, {"h2", "h2"}, {"h3", "Build box"}};
    EXPECT_EQ(message.hosts(), expected);
    EXPECT_EQ(message.string("selectedHostId"), "h3");
    EXPECT_TRUE((ControlMessage{{{"hosts", V::fromString("h1")}}}.hosts().isEmpty()));
}

TEST(NativeTerminalScroll, BuildsOnlyRequestsInRange) {
    EXPECT_EQ(vl::NativeTerminalScroll::fields(7, -3), (V::Map{{"t", V::fromString("session_scroll")},
                                                               {"sid", V::fromInt(7)},
                                                               {"direction", V::fromString("down")},
                                                               {"lines", V::fromInt(3)}}));
    EXPECT_EQ(vl::NativeTerminalScroll::fields(65535, 100)->value("direction"), V::fromString("up"));
    EXPECT_EQ(vl::NativeTerminalScroll::fields(0, -100)->value("lines"), V::fromInt(100));
    const std::pair<qint64, qint64> refused[] = {{7, 0}, {7, 101}, {7, -101}, {65536, 1}, {-1, 1}};
    for (const auto& [sid, lines] : refused) {
        EXPECT_FALSE(vl::NativeTerminalScroll::fields(sid, lines)) << sid << " " << lines;
    }
}
