#include "Support/QtPrinters.h"
#include "app/AgentContextSnapshot.h"
#include "app/AgentDecodingError.h"
#include "app/AgentRecord.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using vl::AgentContextSnapshot;
using vl::AgentDecodingError;
using vl::AgentRecord;
using vl::SessionInfo;

namespace {

const char* fullRecord = R"({"sessionId":"s1","source":"pty","name":"Build","workspace":"/w","paneId":"p1",
    "agent":"codex","status":"waiting","preview":"hi","lastSeenAt":1700000000000,"statusChangedAt":12.5,
    "present":true,"createdAt":5,"extra":{"nested":[1,2]}})";

QJsonObject object(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

AgentRecord record(const QString& id, const QString& status, double changedAt = 0,
                   std::optional<QString> name = std::nullopt, bool present = true) {
    AgentRecord r;
    r.sessionId = id;
    r.source = "pty";
    r.name = std::move(name);
    r.status = status;
    r.statusChangedAt = changedAt;
    r.present = present;
    return r;
}

QStringList ids(const QList<AgentRecord>& records) {
    QStringList out;
    for (const AgentRecord& r : records)
        out << r.sessionId;
    return out;
}

} // namespace

TEST(AgentRecordDecoding, ReadsEveryFieldAndIgnoresUnknownKeys) {
    const AgentRecord r = AgentRecord::fromJson(object(fullRecord));
    EXPECT_EQ(r.sessionId, "s1");
    EXPECT_EQ(r.source, "pty");
    EXPECT_EQ(r.name, "Build");
    EXPECT_EQ(r.workspace, "/w");
    EXPECT_EQ(r.paneId, "p1");
    EXPECT_EQ(r.agent, "codex");
    EXPECT_EQ(r.status, "waiting");
    EXPECT_EQ(r.preview, "hi");
    EXPECT_EQ(r.lastSeenAt, 1700000000000.0);
    EXPECT_EQ(r.statusChangedAt, 12.5);
    EXPECT_TRUE(r.present);
    EXPECT_EQ(r.createdAt, 5.0);

    // Optional keys missing or null give none.
    const AgentRecord bare = AgentRecord::fromJson(object(
        R"({"sessionId":"s","source":"herdr","status":"","lastSeenAt":0,"statusChangedAt":0,"present":false,"name":null})"));
    EXPECT_EQ(bare.name, std::nullopt);
    EXPECT_EQ(bare.createdAt, std::nullopt);
    EXPECT_FALSE(bare.present);
}

TEST(AgentRecordDecoding, StrictAboutRequiredKeysAndTypes) {
    struct Case {
        const char* key;
        const char* value; // nullptr removes the key
        AgentDecodingError::Kind kind;
    };
    using K = AgentDecodingError::Kind;
    const Case cases[] = {
        {"sessionId", nullptr, K::keyNotFound},
        {"sessionId", "null", K::valueNotFound},
        {"sessionId", "7", K::typeMismatch},
        {"source", nullptr, K::keyNotFound},
        {"status", "true", K::typeMismatch},
        {"lastSeenAt", "\"1\"", K::typeMismatch},
        {"statusChangedAt", "null", K::valueNotFound},
        {"present", "1", K::typeMismatch},
        {"present", "\"true\"", K::typeMismatch},
        {"present", nullptr, K::keyNotFound},
        {"name", "3", K::typeMismatch},
        {"preview", "[]", K::typeMismatch},
        {"createdAt", "\"5\"", K::typeMismatch},
    };
    for (const Case& c : cases) {
        QJsonObject json = object(fullRecord);
        if (c.value)
            json.insert(c.key, QJsonDocument::fromJson(QByteArray("[") + c.value + "]").array().at(0));
        else
            json.remove(c.key);
        try {
            AgentRecord::fromJson(json);
            ADD_FAILURE() << c.key << " = " << (c.value ? c.value : "(missing)") << " decoded";
        } catch (const AgentDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.key;
            EXPECT_EQ(error.codingPath(), c.key);
            EXPECT_FALSE(error.description().isEmpty());
        }
    }
}

TEST(AgentContextSnapshotDecoding, WholeDocumentOrNothing) {
    const QByteArray good = QByteArray(R"({"generatedAt":1000,"v":2,"records":[)") + fullRecord + "]}";
    const AgentContextSnapshot snapshot = AgentContextSnapshot::fromJson(good);
    EXPECT_EQ(snapshot.generatedAt, 1000.0);
    ASSERT_EQ(snapshot.records.size(), 1);
    EXPECT_EQ(snapshot.records[0].sessionId, "s1");

    const QByteArray bad[] = {
        "not json",
        "[]",
        R"({"records":[]})",
        R"({"generatedAt":"1","records":[]})",
        R"({"generatedAt":1,"records":{}})",
        R"({"generatedAt":1,"records":null})",
        // One record with "present": 1 spoils the whole document.
        R"({"generatedAt":1,"records":[{"sessionId":"a","source":"pty","status":"x","lastSeenAt":1,"statusChangedAt":0,"present":true},
            {"sessionId":"b","source":"pty","status":"x","lastSeenAt":1,"statusChangedAt":0,"present":1}]})",
    };
    for (const QByteArray& document : bad)
        EXPECT_THROW(AgentContextSnapshot::fromJson(document), AgentDecodingError) << document.constData();
}

TEST(AgentRecordStatus, SetsAreCaseInsensitiveButUntrimmed) {
    EXPECT_TRUE(AgentRecord::needsAttention("Waiting"));
    EXPECT_TRUE(AgentRecord::needsAttention("ERROR"));
    EXPECT_FALSE(AgentRecord::needsAttention(" waiting"));
    EXPECT_TRUE(AgentRecord::isWorking("Running"));
    EXPECT_FALSE(AgentRecord::isWorking("done"));
    EXPECT_EQ(AgentRecord::attentionStatuses().size(), 5);
    EXPECT_EQ(AgentRecord::workingStatuses().size(), 3);
}

TEST(AgentRecordOrder, RankThenRecentChangeThenNameStableOnTies) {
    const QList<AgentRecord> input{
        record("ready", "ready", 9000),
        record("done", "done", 9000),
        record("blank", " waiting", 9000),           // untrimmed: not an attention status
        record("gone", "waiting", 9000, "Z", false), // not present: dropped though it needs attention
        record("beta", "waiting", 1000, QString("beta")),
        record("run", "Running", 1),
        record("alpha", "Waiting", 1000, QString("Alpha")),
        record("late", "failed", 2000),
        record("same1", "approval", 500, QString("Same")),
        record("same2", "approval", 500, QString("same")),
    };
    EXPECT_EQ(ids(AgentRecord::prioritized(input)),
              (QStringList{"late", "alpha", "beta", "same1", "same2", "run", "done", "blank", "ready"}));

    // Names that compare the same keep input order, in both directions.
    EXPECT_EQ(ids(AgentRecord::prioritized({input[9], input[8]})), (QStringList{"same2", "same1"}));
    EXPECT_TRUE(AgentRecord::prioritized({}).isEmpty());
}

TEST(AgentRecordText, DisplayNameAndSummaryFallbacks) {
    AgentRecord r = record("id-1", "x");
    EXPECT_EQ(r.displayName(), "id-1");
    r.paneId = "pane"; // never a display name
    EXPECT_EQ(r.displayName(), "id-1");
    r.name = "  \n";
    r.agent = "codex ";
    EXPECT_EQ(r.displayName(), "codex");
    r.workspace = "\t/repo\n";
    EXPECT_EQ(r.displayName(), "/repo");
    r.name = " Build ";
    EXPECT_EQ(r.displayName(), "Build");
    EXPECT_EQ(record(" ", "x").displayName(), " ");

    EXPECT_EQ(r.summary(), "No recent summary");
    r.preview = " \n ";
    EXPECT_EQ(r.summary(), "No recent summary");
    r.preview = "\n compiled ok \n";
    EXPECT_EQ(r.summary(), "compiled ok");
}

TEST(AgentRecordRemote, ConvertsSessionsAndOrdersThem) {
    auto session = [](const QString& id, std::optional<QString> status) {
        SessionInfo s;
        s.sessionID = id;
        s.command = "cmd-" + id;
        s.status = std::move(status);
        return s;
    };
    SessionInfo done = session("d", QString("done"));
    done.completedAtMilliseconds = 4000;
    done.createdAtMilliseconds = 10;
    SessionInfo waiting = session("w", QString("Waiting"));
    waiting.name = QString(""); // even an empty name wins over the command
    waiting.source = "herdr";
    waiting.workspace = "/w";
    waiting.paneID = "p";
    waiting.agent = "a";
    waiting.preview = "pv";
    const QList<AgentRecord> records = AgentRecord::remoteRecords(
        {done, session("n", std::nullopt), session("r", QString("running")), waiting}, 77);

    EXPECT_EQ(ids(records), (QStringList{"w", "r", "d", "n"}));
    EXPECT_EQ(records[0].name, "");
    EXPECT_EQ(records[0].displayName(), "/w");
    EXPECT_EQ(records[0].source, "herdr");
    EXPECT_EQ(records[0].paneId, "p");
    EXPECT_EQ(records[0].agent, "a");
    EXPECT_EQ(records[0].preview, "pv");
    EXPECT_EQ(records[0].createdAt, std::nullopt); // creation time 0 gives none
    EXPECT_EQ(records[0].statusChangedAt, 0.0);
    EXPECT_EQ(records[2].statusChangedAt, 4000.0);
    EXPECT_EQ(records[2].createdAt, 10.0);
    EXPECT_EQ(records[3].status, "ready");
    EXPECT_EQ(records[3].name, "cmd-n");
    EXPECT_EQ(records[3].source, "pty");
    for (const AgentRecord& r : records) {
        EXPECT_EQ(r.lastSeenAt, 77.0);
        EXPECT_TRUE(r.present);
    }
}
