#include "Support/QtPrinters.h"
#include "platform/PlatformFailure.h"
#include "terminal/HerdrTerminalIdentity.h"
#include "terminal/TerminalLaunch.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

using vl::HerdrTerminalIdentity;
using vl::TerminalLaunch;
using Kind = vl::HerdrTerminalIdentity::ResolutionError::Kind;

namespace {

QString accountHome() {
    return QString::fromLocal8Bit(::getpwuid(::getuid())->pw_dir);
}

Kind resolutionKind(const std::function<void()>& action) {
    try {
        action();
    } catch (const HerdrTerminalIdentity::ResolutionError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no resolution error";
    return Kind::unavailable;
}

QByteArray document(const char* snapshotBody) {
    return QByteArray(R"({"result":{"snapshot":)") + snapshotBody + "}}";
}

void writeExecutable(const QString& path, const QByteArray& script) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(script);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

TEST(TerminalLaunch, IdentifierRule) {
    EXPECT_TRUE(TerminalLaunch::validIdentifier(QString(256, 'a')));
    EXPECT_FALSE(TerminalLaunch::validIdentifier(QString(257, 'a')));
    EXPECT_TRUE(TerminalLaunch::validIdentifier("Az09-.:_"));
    for (const QString& bad : {QString(), QStringLiteral("-x"), QStringLiteral("a/b"), QStringLiteral("a b"),
                               QStringLiteral("é"), QStringLiteral("a\n"), QStringLiteral("a;b")})
        EXPECT_FALSE(TerminalLaunch::validIdentifier(bad)) << bad.toStdString();
}

TEST(TerminalLaunch, CommandLinesOfTheThreeLaunches) {
    EXPECT_EQ(
        TerminalLaunch::herdrTerminal("/h", "t1"),
        (TerminalLaunch{"/h", {"terminal", "attach", "t1"}, "Ctrl-B, Q to detach", std::nullopt, false}));
    EXPECT_EQ(TerminalLaunch::herdrAgent("/h", "p1"),
              (TerminalLaunch{"/h", {"agent", "attach", "p1"}, "Ctrl-B, Q to detach", std::nullopt, false}));
    EXPECT_EQ(TerminalLaunch::companionAttach("s1", "host-1", "/bin/vl", "/opt/bin:/bin"),
              (TerminalLaunch{"/bin/vl",
                              {"--host", "host-1", "attach", "--", "s1"},
                              "Ctrl-] to detach",
                              QString("/opt/bin:/bin"),
                              true}));
    EXPECT_THROW(TerminalLaunch::companionAttach("s1", "", "/bin/vl", ""), TerminalLaunch::LaunchError);
    EXPECT_THROW(TerminalLaunch::companionAttach("--evil", "h", "/bin/vl", ""), TerminalLaunch::LaunchError);
    EXPECT_THROW(TerminalLaunch::herdrTerminal("/h", "t 1"), TerminalLaunch::LaunchError);
    EXPECT_EQ(TerminalLaunch::LaunchError().description(),
              "The Host or session ID is invalid. Refresh the session list and try again.");
}

TEST(TerminalLaunch, ChildEnvironmentIsAllowListedWithPathRebuilt) {
    const QMap<QString, QString> app{{"HOME", "/home/u"},
                                     {"PATH", "/usr/bin"},
                                     {"SECRET_TOKEN", "x"},
                                     {"TERM", "dumb"},
                                     {"LANG", "C"},
                                     {"VL_SECRET", ""},
                                     {"HERDR_SOCKET_PATH", "/old"},
                                     {"VL_HERDR_SOCKET", "/new"}};
    EXPECT_EQ(TerminalLaunch::environment(app, std::nullopt, true),
              (QStringList{"HOME=/home/u", "PATH=" + accountHome() + "/.local/bin:/usr/bin",
                           "VL_SECRET=", "HERDR_SOCKET_PATH=/new", "TERM=xterm-256color",
                           "COLORTERM=truecolor", "LANG=en_US.UTF-8"}));
    // Only the companion tool's attach is given the connection secret.
    const QMap<QString, QString> withSecret{{"VL_SECRET", "pw"}, {"RELAY_URL", "wss://r"}};
    EXPECT_TRUE(TerminalLaunch::companionAttach("s", "h", "/bin/vl", "/bin")
                    .childEnvironment(withSecret)
                    .contains("VL_SECRET=pw"));
    for (const TerminalLaunch& herdr :
         {TerminalLaunch::herdrAgent("/h", "p"), TerminalLaunch::herdrTerminal("/h", "t")}) {
        const QStringList entries = herdr.childEnvironment(withSecret);
        EXPECT_FALSE(entries.contains("VL_SECRET=pw"));
        EXPECT_TRUE(entries.contains("RELAY_URL=wss://r"));
    }
    EXPECT_EQ(TerminalLaunch::environment({}, QString("/only"), false),
              (QStringList{"PATH=/only", "TERM=xterm-256color", "COLORTERM=truecolor", "LANG=en_US.UTF-8"}));
    EXPECT_EQ(TerminalLaunch::environment({}, std::nullopt, false).first(),
              "PATH=" + accountHome() + "/.local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    // An empty VL_HERDR_SOCKET leaves the inherited socket.
    EXPECT_EQ(TerminalLaunch::herdrEnvironment({{"HERDR_SOCKET_PATH", "/old"}, {"VL_HERDR_SOCKET", ""}})
                  .value("HERDR_SOCKET_PATH"),
              "/old");
}

TEST(TerminalLaunch, LocalHostId) {
    QTemporaryDir folder;
    const QString file = folder.filePath("host-id");
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("  mac-1\n");
    out.close();
    EXPECT_EQ(TerminalLaunch::localHostId({{"HOST_ID", " env "}, {"VL_HOST_ID_FILE", file}}), " env ");
    EXPECT_EQ(TerminalLaunch::localHostId({{"HOST_ID", ""}, {"VL_HOST_ID_FILE", file}}), "mac-1");
    EXPECT_THROW(TerminalLaunch::localHostId({{"VL_HOST_ID_FILE", folder.filePath("missing")}}),
                 vl::PlatformFailure);
}

TEST(HerdrTerminalIdentity, AgentsFromASnapshot) {
    const QByteArray snapshot = document(R"({
        "workspaces":[{"label":"No id"},{"workspace_id":"w1","label":"Repo"}],
        "agents":[{"pane_id":"p2","agent":"claude","name":"Fixer","agent_status":"waiting"}],
        "panes":[{"pane_id":"p1","workspace_id":"w1","agent":"codex","agent_status":"working","title":7},
                 {"pane_id":"p2"},
                 {"pane_id":"p3","label":"shell"}]})");
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(5000, Qt::UTC);
    const QList<vl::AgentRecord> records = HerdrTerminalIdentity::agents(snapshot, now);
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[0].sessionId, "herdr:p1");
    EXPECT_EQ(records[0].source, "herdr");
    EXPECT_EQ(records[0].workspace, "Repo");
    EXPECT_EQ(records[0].agent, "codex");
    EXPECT_EQ(records[0].name, "codex"); // a title of the wrong type counts as absent
    EXPECT_EQ(records[0].status, "working");
    EXPECT_EQ(records[0].paneId, "p1");
    EXPECT_EQ(records[0].lastSeenAt, 5000.0);
    EXPECT_EQ(records[1].name, "Fixer");
    EXPECT_EQ(records[1].agent, "claude");
    EXPECT_EQ(records[1].status, "waiting");
    // A pane without a workspace id takes the label of the first workspace without one.
    EXPECT_EQ(records[1].workspace, "No id");
    EXPECT_EQ(records[2].name, "shell");
    EXPECT_EQ(records[2].status, "unknown");

    EXPECT_TRUE(HerdrTerminalIdentity::agents(document(R"({"panes":[]})"), now).isEmpty());
    for (const QByteArray& bad :
         {QByteArray("{}"), QByteArray("not json"), document("{}"), document(R"({"workspaces":[]})"),
          document(R"({"panes":[{"pane_id":""}]})"), document(R"({"panes":[1]})")})
        EXPECT_EQ(resolutionKind([&] { HerdrTerminalIdentity::agents(bad, now); }), Kind::invalidSnapshot)
            << bad.constData();
    EXPECT_EQ(resolutionKind([&] {
                  HerdrTerminalIdentity::agents(document(R"({"panes":[{"pane_id":"a"},{"pane_id":"a"}]})"),
                                                now);
              }),
              Kind::ambiguousPane);
}

TEST(HerdrTerminalIdentity, PaneIdAndLaunch) {
    EXPECT_EQ(HerdrTerminalIdentity::paneId("herdr:p1", std::nullopt), "p1");
    EXPECT_EQ(HerdrTerminalIdentity::paneId("herdr:p1", QString("p1")), "p1");
    EXPECT_THROW(HerdrTerminalIdentity::paneId("herdr:", std::nullopt), TerminalLaunch::LaunchError);
    EXPECT_THROW(HerdrTerminalIdentity::paneId("p1", std::nullopt), TerminalLaunch::LaunchError);
    EXPECT_THROW(HerdrTerminalIdentity::paneId("herdr:p1", QString("p2")), TerminalLaunch::LaunchError);

    const QByteArray snapshot = document(R"({"panes":[
        {"pane_id":"t","terminal_id":"term-1","agent":"codex"},
        {"pane_id":"a","terminal_id":"","agent":"codex"},
        {"pane_id":"blank","terminal_id":"","agent":"  "},
        {"pane_id":"bad","terminal_id":"x y"},
        {"pane_id":"dup"},{"pane_id":"dup"}]})");
    EXPECT_EQ(HerdrTerminalIdentity::launch("t", snapshot, "/h").arguments,
              (QStringList{"terminal", "attach", "term-1"}));
    EXPECT_EQ(HerdrTerminalIdentity::launch("a", snapshot, "/h").arguments,
              (QStringList{"agent", "attach", "a"}));
    EXPECT_EQ(resolutionKind([&] { HerdrTerminalIdentity::launch("blank", snapshot, "/h"); }),
              Kind::nativeTerminalUnavailable);
    EXPECT_THROW(HerdrTerminalIdentity::launch("bad", snapshot, "/h"), TerminalLaunch::LaunchError);
    EXPECT_EQ(resolutionKind([&] { HerdrTerminalIdentity::launch("dup", snapshot, "/h"); }),
              Kind::ambiguousPane);
    EXPECT_EQ(resolutionKind([&] { HerdrTerminalIdentity::launch("none", snapshot, "/h"); }),
              Kind::missingPane);
}

TEST(HerdrTerminalIdentity, SnapshotRunsTheFirstExecutableHerdr) {
    QTemporaryDir folder;
    const QString herdr = folder.filePath("herdr");
    // Prints its arguments, the socket it was given and the secret it must not get; large output
    // must not stall it.
    writeExecutable(herdr, "#!/bin/sh\necho \"$1 $2 $HERDR_SOCKET_PATH $VL_SECRET\"\n"
                           "head -c 200000 /dev/zero | tr '\\0' x\necho oops >&2\n");
    const auto result = HerdrTerminalIdentity::snapshot(
        {folder.filePath("missing"), herdr},
        {{"PATH", "/usr/bin:/bin"}, {"VL_HERDR_SOCKET", "/s"}, {"VL_SECRET", "pw"}}, std::chrono::seconds(5));
    EXPECT_EQ(result.executable, herdr);
    EXPECT_TRUE(result.data.startsWith("api snapshot /s \n"));
    EXPECT_EQ(result.data.size(), 17 + 200000);

    EXPECT_EQ(resolutionKind([&] {
                  HerdrTerminalIdentity::snapshot({folder.filePath("missing")}, {}, std::chrono::seconds(1));
              }),
              Kind::unavailable);
    writeExecutable(herdr, "#!/bin/sh\nexit 3\n");
    EXPECT_EQ(resolutionKind([&] { HerdrTerminalIdentity::snapshot({herdr}, {}, std::chrono::seconds(5)); }),
              Kind::unavailable);
    // A Herdr that does not answer in time fails: one that ends when asked, one that ignores the
    // request, and one whose background child holds the pipe open. None of them hangs the caller.
    for (const QByteArray& script :
         {QByteArray("#!/bin/sh\nexec sleep 30\n"),
          QByteArray("#!/bin/sh\ntrap '' TERM\nsleep 30\nsleep 30\n"),
          QByteArray("#!/bin/sh\ntrap '' TERM\nsleep 30 &\nwhile :; do sleep 1; done\n")}) {
        writeExecutable(herdr, script);
        QElapsedTimer elapsed;
        elapsed.start();
        EXPECT_EQ(resolutionKind([&] {
                      HerdrTerminalIdentity::snapshot({herdr}, {{"PATH", "/usr/bin:/bin"}},
                                                      std::chrono::milliseconds(200));
                  }),
                  Kind::unavailable)
            << script.constData();
        EXPECT_LT(elapsed.elapsed(), 20000);
    }
}
