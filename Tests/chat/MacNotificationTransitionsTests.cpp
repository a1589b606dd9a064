#include "Support/QtPrinters.h"
#include "chat/MacNotificationTransitions.h"

#include <gtest/gtest.h>

using vl::AgentRecord;
using vl::MacNotificationTransitions;

namespace {

AgentRecord agent(const QString& id, const QString& status) {
    AgentRecord record;
    record.sessionId = id;
    record.source = "pty";
    record.status = status;
    return record;
}

QStringList ids(const QList<AgentRecord>& records) {
    QStringList result;
    for (const AgentRecord& record : records) {
        result << record.sessionId + "=" + record.status;
    }
    return result;
}

} // namespace

TEST(MacNotificationTransitions, FirstListIsSilentAndLaterChangesToAttentionOrDoneNotify) {
    MacNotificationTransitions transitions;
    EXPECT_TRUE(transitions.changes({agent("a", "waiting"), agent("b", "error")}, "local").isEmpty());
    EXPECT_EQ(transitions.previous.value("local"),
              (QMap<QString, QString>{{"a", "waiting"}, {"b", "error"}}));

    const QList<AgentRecord> next = {agent("a", "waiting"), agent("b", "approval"), agent("c", "running"),
                                     agent("d", "Done")};
    EXPECT_EQ(ids(transitions.changes(next, "local")), (QStringList{"b=approval", "d=Done"}));
    EXPECT_EQ(transitions.previous.value("local").value("d"), "done");

    // "done" then "ready": not worth a notification; "running" then "DONE": yes.
    EXPECT_TRUE(transitions.changes({agent("d", "ready"), agent("c", "running")}, "local").isEmpty());
    EXPECT_EQ(ids(transitions.changes({agent("c", "DONE")}, "local")), QStringList{"c=DONE"});

    // A session that left the list and returns counts as new.
    EXPECT_TRUE(transitions.changes({}, "local").isEmpty());
    EXPECT_EQ(ids(transitions.changes({agent("c", "waiting")}, "local")), QStringList{"c=waiting"});

    // Statuses are compared lower-cased only, not trimmed.
    EXPECT_EQ(ids(transitions.changes({agent("c", "waiting ")}, "local")), QStringList{});
}

TEST(MacNotificationTransitions, ScopesAreApartAndAnEmptyFirstListStillCounts) {
    MacNotificationTransitions transitions;
    EXPECT_TRUE(transitions.changes({}, "P").isEmpty());
    EXPECT_EQ(ids(transitions.changes({agent("a", "blocked"), agent("b", "idle")}, "P")),
              QStringList{"a=blocked"});
    EXPECT_TRUE(transitions.changes({agent("a", "failed")}, "Q").isEmpty());

    // Two records of one session: the later status is stored; each is judged against the old map.
    EXPECT_EQ(ids(transitions.changes({agent("x", "waiting"), agent("x", "done")}, "P")),
              (QStringList{"x=waiting", "x=done"}));
    EXPECT_EQ(transitions.previous.value("P").value("x"), "done");

    // Removing a scope makes its next list a first list again.
    transitions.previous.remove("P");
    EXPECT_TRUE(transitions.changes({agent("y", "error")}, "P").isEmpty());
}
