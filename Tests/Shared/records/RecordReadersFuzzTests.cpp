// Every record reader fed malformed maps from a fixed seed: a valid map with random extra keys and
// one required key removed or given a value of the wrong kind must give nothing, and random maps
// built from the readers' own keys must never crash a reader.
#include "Shared/records/AgentChatCapabilities.h"
#include "Shared/records/AgentChatConversation.h"
#include "Shared/records/AgentChatDelivery.h"
#include "Shared/records/ControlMessage.h"
#include "Shared/records/RelayTopology.h"
#include "Shared/records/ReviewRepositoryInfo.h"
#include "Shared/records/ReviewSnapshotInfo.h"
#include "Shared/records/SessionFileChunk.h"
#include "Support/Printers.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <random>

using namespace vl;
using V = MessagePackValue;

namespace {

enum class Want { string, integer, boolean, binary, array };

bool satisfies(const V& value, Want want) {
    switch (want) {
    case Want::string:
        return value.asString();
    case Want::integer:
        return value.intValue().has_value();
    case Want::boolean:
        return value.asBool();
    case Want::binary:
        return value.asBinary();
    case Want::array:
        return value.asArray();
    }
    return false;
}

const QStringList knownKeys{"t",
                            "sessionId",
                            "command",
                            "cols",
                            "rows",
                            "createdAt",
                            "viewers",
                            "source",
                            "name",
                            "workspace",
                            "paneId",
                            "agent",
                            "status",
                            "completedAt",
                            "preview",
                            "hostId",
                            "hosts",
                            "sessions",
                            "relayId",
                            "selfNodeId",
                            "selectedHostId",
                            "generatedAt",
                            "nodes",
                            "edges",
                            "truncated",
                            "id",
                            "role",
                            "connections",
                            "from",
                            "to",
                            "kind",
                            "oldLine",
                            "newLine",
                            "text",
                            "header",
                            "oldStart",
                            "oldLines",
                            "newStart",
                            "newLines",
                            "lines",
                            "path",
                            "oldPath",
                            "additions",
                            "deletions",
                            "binary",
                            "private",
                            "hunks",
                            "repository",
                            "repositoryPath",
                            "branch",
                            "detached",
                            "mode",
                            "baseBranch",
                            "dirty",
                            "canSwitchBranch",
                            "branches",
                            "files",
                            "changedFileCount",
                            "current",
                            "touched",
                            "touchedTruncated",
                            "error",
                            "repositories",
                            "rootPath",
                            "size",
                            "version",
                            "offset",
                            "data",
                            "eof",
                            "conversationId",
                            "provider",
                            "title",
                            "chat",
                            "reason",
                            "requestId",
                            "generation",
                            "state",
                            "at",
                            "messageId",
                            "history",
                            "send",
                            "stop",
                            "attachments",
                            "approvals",
                            "questions",
                            "terminal",
                            "degraded"};

const QStringList knownTexts{"",
                             "session_file_result",
                             "relay_topology",
                             "relay",
                             "host",
                             "client",
                             "add",
                             "context",
                             "delete",
                             "modified",
                             "working",
                             "files",
                             "delivered",
                             "r",
                             "h",
                             "..",
                             "a/b",
                             "x"};

class Random {
public:
    explicit Random(quint32 seed) : m_engine(seed) {}

    quint32 below(quint32 bound) { return std::uniform_int_distribution<quint32>(0, bound - 1)(m_engine); }

    V value(int depth) {
        switch (below(depth > 0 ? 11 : 9)) {
        case 0:
            return V::fromBool(below(2));
        case 1:
            return V::fromInt(std::uniform_int_distribution<qint64>(-1000, -1)(m_engine));
        case 2:
            return V::fromUInt(below(3) == 0 ? std::uniform_int_distribution<quint64>()(m_engine)
                                             : below(30000000));
        case 3: {
            const double choices[] = {0.0, 1.5, -2.0, 100.0, 1e300, std::nan(""), INFINITY, 20971520.0};
            return V::fromDouble(choices[below(std::size(choices))]);
        }
        case 4:
            return V::fromString(knownTexts[below(knownTexts.size())]);
        case 5:
            return V::fromString(QString(qsizetype(below(3000)), QChar(u'a' + below(26))));
        case 6:
            return V::fromBinary(QByteArray(qsizetype(below(140000)), 'b'));
        case 7:
        case 8:
            return V::null();
        case 9: {
            V::Array elements;
            for (quint32 n = below(6); n > 0; --n) {
                elements.append(below(2) ? V::fromMap(map(depth - 1)) : value(depth - 1));
            }
            return V::fromArray(elements);
        }
        default:
            return V::fromMap(map(depth - 1));
        }
    }

    V::Map map(int depth) {
        V::Map entries;
        for (quint32 n = below(10); n > 0; --n) {
            entries.insert(below(5) ? knownKeys[below(knownKeys.size())] : QString::number(below(100)),
                           value(depth));
        }
        return entries;
    }

    V wrongFor(Want want) {
        for (;;) {
            V candidate = value(2);
            if (!satisfies(candidate, want)) {
                return candidate;
            }
        }
    }

private:
    std::mt19937 m_engine;
};

struct ReaderCase {
    const char* name;
    V::Map valid;
    QList<std::pair<QString, Want>> required;
    std::function<bool(const V::Map&)> reads;
    // The list reader that takes this record from an array under listKey, if any.
    QString listKey;
    std::function<bool(const V::Map&)> listReads;
};

V::Map node(const char* id, const char* role) {
    return {{"id", V::fromString(id)},
            {"role", V::fromString(role)},
            {"name", V::fromString(id)},
            {"connections", V::fromUInt(1)}};
}

QList<ReaderCase> readerCases() {
    const V::Map line{{"kind", V::fromString("add")}, {"text", V::fromString("x")}};
    const V::Map hunk{{"header", V::fromString("@@")}, {"lines", V::fromArray({V::fromMap(line)})}};
    const V::Map file{{"path", V::fromString("a.cpp")},
                      {"status", V::fromString("modified")},
                      {"hunks", V::fromArray({V::fromMap(hunk)})}};
    const V::Map repositoryIdentity{{"repository", V::fromString("app")},
                                    {"repositoryPath", V::fromString("/srv/app")},
                                    {"branch", V::fromString("main")},
                                    {"files", V::fromArray({V::fromMap(file)})}};
    V::Map snapshot = repositoryIdentity;
    snapshot.insert("mode", V::fromString("working"));

    return {
        {"session",
         {{"sessionId", V::fromString("s1")}},
         {{"sessionId", Want::string}},
         [](const V::Map& m) { return SessionInfo::fromMap(m).has_value(); },
         "sessions",
         [](const V::Map& m) { return !ControlMessage{m}.sessions().isEmpty(); }},
        {"host",
         {{"hostId", V::fromString("h1")}},
         {{"hostId", Want::string}},
         [](const V::Map& m) {
             return !ControlMessage{{{"hosts", V::fromArray({V::fromMap(m)})}}}.hosts().isEmpty();
         },
         "hosts",
         [](const V::Map& m) { return !ControlMessage{m}.hosts().isEmpty(); }},
        {"topology",
         {{"t", V::fromString("relay_topology")},
          {"relayId", V::fromString("r")},
          {"selfNodeId", V::fromString("r")},
          {"generatedAt", V::fromUInt(1)},
          {"nodes", V::fromArray({V::fromMap(node("r", "relay")), V::fromMap(node("h", "host"))})},
          {"edges", V::fromArray({V::fromMap({{"from", V::fromString("h")}, {"to", V::fromString("r")}})})},
          {"truncated", V::fromBool(false)}},
         {{"relayId", Want::string},
          {"selfNodeId", Want::string},
          {"generatedAt", Want::integer},
          {"nodes", Want::array},
          {"edges", Want::array},
          {"truncated", Want::boolean}},
         [](const V::Map& m) { return RelayTopology::decode(ControlMessage{m}).has_value(); },
         {},
         {}},
        {"line",
         line,
         {{"kind", Want::string}, {"text", Want::string}},
         [](const V::Map& m) { return ReviewLineInfo::fromMap(m).has_value(); },
         {},
         {}},
        {"hunk",
         hunk,
         {{"header", Want::string}},
         [](const V::Map& m) { return ReviewHunkInfo::fromMap(m).has_value(); },
         {},
         {}},
        {"file",
         file,
         {{"path", Want::string}, {"status", Want::string}},
         [](const V::Map& m) { return ReviewFileInfo::fromMap(m).has_value(); },
         {},
         {}},
        {"snapshot",
         snapshot,
         {{"repository", Want::string},
          {"repositoryPath", Want::string},
          {"branch", Want::string},
          {"mode", Want::string}},
         [](const V::Map& m) { return ReviewSnapshotInfo::fromMap(m).has_value(); },
         {},
         {}},
        {"repository",
         repositoryIdentity,
         {{"repository", Want::string}, {"repositoryPath", Want::string}, {"branch", Want::string}},
         [](const V::Map& m) { return ReviewRepositoryInfo::fromMap(m).has_value(); },
         "repositories",
         [](const V::Map& m) { return !ReviewRepositoryInfo::list(m).isEmpty(); }},
        {"file chunk",
         {{"t", V::fromString("session_file_result")},
          {"name", V::fromString("a.txt")},
          {"size", V::fromUInt(3)},
          {"version", V::fromString("v")},
          {"offset", V::fromUInt(0)},
          {"data", V::fromBinary("abc")},
          {"eof", V::fromBool(true)}},
         {{"t", Want::string},
          {"name", Want::string},
          {"size", Want::integer},
          {"version", Want::string},
          {"offset", Want::integer},
          {"data", Want::binary},
          {"eof", Want::boolean}},
         [](const V::Map& m) { return SessionFileChunk::fromMessage(ControlMessage{m}).has_value(); },
         {},
         {}},
        {"conversation",
         {{"conversationId", V::fromString("c")}},
         {{"conversationId", Want::string}},
         [](const V::Map& m) { return AgentChatConversation::fromMap(m).has_value(); },
         {},
         {}},
        {"delivery",
         {{"requestId", V::fromString("R")},
          {"conversationId", V::fromString("c")},
          {"generation", V::fromUInt(0)},
          {"state", V::fromString("accepted")}},
         {{"requestId", Want::string},
          {"conversationId", Want::string},
          {"generation", Want::integer},
          {"state", Want::string}},
         [](const V::Map& m) { return AgentChatDelivery::fromMap(m).has_value(); },
         {},
         {}},
    };
}

} // namespace

TEST(RecordReaders, BreakingARequiredKeyGivesNothing) {
    Random random(1107);
    for (const ReaderCase& reader : readerCases()) {
        ASSERT_TRUE(reader.reads(reader.valid)) << reader.name;
        if (reader.listReads) {
            ASSERT_TRUE(reader.listReads({{reader.listKey, V::fromArray({V::fromMap(reader.valid)})}}))
                << reader.name;
        }
        for (int round = 0; round < 300; ++round) {
            // Noise first, under keys this reader does not require, then one required key broken.
            V::Map broken = reader.valid;
            for (quint32 n = random.below(4); n > 0; --n) {
                const QString key = knownKeys[random.below(knownKeys.size())];
                if (std::none_of(reader.required.cbegin(), reader.required.cend(),
                                 [&](const auto& required) { return required.first == key; })) {
                    broken.insert(key, random.value(2));
                }
            }
            const auto& [key, want] = reader.required[random.below(reader.required.size())];
            if (random.below(3) == 0) {
                broken.remove(key);
            } else {
                broken.insert(key, random.wrongFor(want));
            }
            ASSERT_FALSE(reader.reads(broken))
                << reader.name << ": " << testing::PrintToString(V::fromMap(broken));
            if (reader.listReads) {
                V::Map message{{reader.listKey, V::fromArray({V::fromMap(broken)})}};
                ASSERT_FALSE(reader.listReads(message)) << reader.name;
                message.insert(reader.listKey, random.wrongFor(Want::array));
                ASSERT_FALSE(reader.listReads(message)) << reader.name;
            }
        }
    }
}

TEST(RecordReaders, RandomMapsNeverCrashAReader) {
    Random random(1110);
    const QList<ReaderCase> readers = readerCases();
    for (int round = 0; round < 1500; ++round) {
        V::Map map = random.map(4);
        if (random.below(2)) {
            map.insert("t", V::fromString(random.below(2) ? "session_file_result" : "relay_topology"));
        }
        for (const ReaderCase& reader : readers) {
            reader.reads(map);
            if (reader.listReads) {
                reader.listReads(map);
            }
        }
        const AgentChatCapabilities capabilities = AgentChatCapabilities::fromMap(&map);
        if (!map.contains("terminal") || !map.value("terminal").asBool()) {
            ASSERT_TRUE(capabilities.terminal);
        }
    }
}
