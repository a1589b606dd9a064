// Grouping of one Host's agents by workspace, row titles, short ids, status labels and the
// stored window mode.
#include "Support/QtPrinters.h"
#include "navigator/SessionDirectory.h"
#include "navigator/SessionWindowMode.h"
#include "platform/UserDefaults.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using vl::AgentRecord;
using vl::SessionDirectory;
using vl::SessionWindowMode;

namespace {

AgentRecord agent(const QString& sessionId, std::optional<QString> workspace = std::nullopt,
                  std::optional<QString> name = std::nullopt, std::optional<QString> program = std::nullopt,
                  std::optional<QString> paneId = std::nullopt) {
    AgentRecord record;
    record.sessionId = sessionId;
    record.source = "herdr";
    record.workspace = std::move(workspace);
    record.name = std::move(name);
    record.agent = std::move(program);
    record.paneId = std::move(paneId);
    return record;
}

QStringList titles(const SessionDirectory::Group& group) {
    QStringList result;
    for (const auto& row : group.rows)
        result << row.title;
    return result;
}

} // namespace

TEST(SessionDirectory, GroupsByTrimmedWorkspaceWithTheUnnamedGroupLast) {
    EXPECT_TRUE(SessionDirectory::groups({}).isEmpty());
    const auto groups = SessionDirectory::groups({
        agent("a", std::nullopt),
        agent("b", "  /src/app\n"),
        agent("c", "   "),
        agent("d", "/src/app"),
        agent("e", "/src/App"),
        agent("f", "/src/app10"),
        agent("g", "/src/app9"),
        agent("h", ""),
    });
    QStringList ids;
    for (const auto& group : groups)
        ids << group.id;
    // Titles equal but for case are ordered by their plain text.
    EXPECT_EQ(ids, (QStringList{"/src/App", "/src/app", "/src/app9", "/src/app10", ""}));
    EXPECT_EQ(groups[1].title, "/src/app");
    EXPECT_EQ(groups[1].rows.size(), 2);
    const auto& other = groups.last();
    EXPECT_EQ(other.title, "其他会话");
    // Without a workspace, an agent with neither name nor program is titled by its session id.
    EXPECT_EQ(titles(other), (QStringList{"a", "c", "h"}));
}

TEST(SessionDirectory, RowOrderAndTitlesMadeUniqueWithShortIds) {
    const auto groups = SessionDirectory::groups({
        agent("s10", "/w", "fix tests", std::nullopt, "w1:p7"),
        agent("s2", "/w", "fix tests", std::nullopt, "w1:p2"),
        agent("S3", "/w", "Fix tests"),
        agent("s4", "/w", "/w", "codex"),
        agent("s5", "/w", "/w"),
        agent("s6", "/w", std::nullopt, "Claude"),
    });
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(titles(groups[0]),
              (QStringList{"fix tests · p2", "Fix tests", "Codex", "终端", "Claude", "fix tests · p7"}));
    EXPECT_EQ(groups[0].rows[0].agent.sessionId, "s2");
    EXPECT_EQ(groups[0].rows[1].agent.sessionId, "S3");
    EXPECT_EQ(groups[0].rows[5].agent.sessionId, "s10");
    // Shown on its own, a title never carries a short id.
    EXPECT_EQ(SessionDirectory::title(groups[0].rows[0].agent), "fix tests");
    EXPECT_EQ(SessionDirectory::title(agent("x", "  /w ", "/w", "codex")), "Codex");
    EXPECT_EQ(SessionDirectory::title(agent("x", std::nullopt, "  ")), "x");
}

TEST(SessionDirectory, StandardCompareIsTheLocalesCollationWithNumbersByValue) {
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"s2", "s10", -1},       {"s2", "S3", -1},      {"S3", "s10", -1},
        {"file9", "file10", -1}, {"é", "f", -1},        {"e", "é", -1},
        {"Éa", "eb", -1},        {"codex", "Codex", 0}, {"/src/api", "/src/web", -1},
        {"b", "a", 1},           {"x", "x", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SessionDirectory::standardCompare(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.order)
            << c.a << " " << c.b;
        EXPECT_EQ(SessionDirectory::standardCompare(QString::fromUtf8(c.b), QString::fromUtf8(c.a)), -c.order)
            << c.b << " " << c.a;
    }
    // Groups are ordered the same way: accents in their place, not after every plain letter.
    const auto groups =
        SessionDirectory::groups({agent("1", "fig"), agent("2", "élan"), agent("3", "eagle")});
    ASSERT_EQ(groups.size(), 3);
    EXPECT_EQ(groups[0].title, "eagle");
    EXPECT_EQ(groups[1].title, "élan");
    EXPECT_EQ(groups[2].title, "fig");
}

TEST(SessionDirectory, ShortIds) {
    EXPECT_EQ(SessionDirectory::shortID(agent("herdr:w9:p9", {}, {}, {}, " w3:p1 ")), "p1");
    EXPECT_EQ(SessionDirectory::shortID(agent("herdr:w3:p1")), "p1");
    EXPECT_EQ(SessionDirectory::shortID(agent("3f9a2c71d04e")), "3f9a2c71");
    EXPECT_EQ(SessionDirectory::shortID(agent("abc")), "abc");
    EXPECT_EQ(SessionDirectory::shortID(agent("herdr:")), "");
    EXPECT_EQ(SessionDirectory::shortID(agent("x", {}, {}, {}, ":::")), ":::");
}

TEST(SessionDirectory, StatusLabelsAndGroupCounts) {
    const QList<std::pair<QString, QString>> cases = {
        {"Working", "工作中"},   {"running", "工作中"}, {"BLOCKED", "等待处理"},  {"approval", "等待批准"},
        {"error", "出错"},       {"done", "已完成"},    {"idle", "空闲"},         {"ready", "就绪"},
        {"unknown", "状态未知"}, {"", "状态未知"},      {"working ", "working "}, {"Paused", "Paused"},
    };
    for (const auto& [status, label] : cases)
        EXPECT_EQ(SessionDirectory::statusLabel(status), label) << status.toStdString();

    QList<AgentRecord> agents;
    for (const char* status : {"waiting", "Approval", "working", "active", "done"}) {
        agents << agent(status, "/w");
        agents.last().status = status;
    }
    const auto group = SessionDirectory::groups(agents).first();
    EXPECT_EQ(group.attention(), 2);
    EXPECT_EQ(group.working(), 2);
}

TEST(SessionWindowModeLoad, OnlyTheExactNavigatorValue) {
    QTemporaryDir folder;
    vl::UserDefaults defaults(folder.filePath("defaults.ini"));
    EXPECT_EQ(SessionWindowMode::load(defaults).value(), SessionWindowMode::standalone);
    for (const auto& [stored, mode] : {std::pair{"Navigator", SessionWindowMode::Case::standalone},
                                       std::pair{" navigator", SessionWindowMode::Case::standalone},
                                       std::pair{"standalone", SessionWindowMode::Case::standalone},
                                       std::pair{"navigator", SessionWindowMode::Case::navigator}}) {
        defaults.setValue(SessionWindowMode::defaultsKey, QString(stored));
        EXPECT_EQ(SessionWindowMode::load(defaults).value(), mode) << stored;
    }
}
