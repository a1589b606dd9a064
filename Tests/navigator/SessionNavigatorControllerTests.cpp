#include "navigator/SessionNavigatorController.h"

#include "Shared/profile/ConnectionSettings.h"

#include <gtest/gtest.h>

#include <memory>

using vl::AgentRecord;
using vl::ConnectionSettings;

namespace {

// Ids of the sessions closed so far (a dropped session cannot be asked).
QStringList closedIds;

// What the navigator needs of a terminal session, recording what was done to it.
struct FakeSession {
    std::optional<ConnectionSettings> settings;
    AgentRecord record;
    bool closed = false;
    bool unconfirmed = false;
    std::vector<bool> activations;
    std::vector<std::optional<vl::MacNotificationRoute>> routes;
    std::function<void()> onSurfaceChange;
    std::function<bool()> mayTakeFocus = [] { return true; };

    const std::optional<ConnectionSettings>& connection() const { return settings; }
    const AgentRecord& agent() const { return record; }
    void close() {
        closed = true;
        closedIds.append(record.sessionId);
    }
    void activate(bool focus) { activations.push_back(focus); }
    bool usesConnection(const std::optional<ConnectionSettings>& other) const { return other == settings; }
    bool holdsUnconfirmedSend() const { return unconfirmed; }
    void openFromNotification(const std::optional<vl::MacNotificationRoute>& route) {
        routes.push_back(route);
    }
};

using Navigator = vl::SessionNavigatorController<FakeSession>;

const QUuid profileA = QUuid::fromString(QStringLiteral("{11111111-1111-1111-1111-111111111111}"));
const QUuid profileB = QUuid::fromString(QStringLiteral("{22222222-2222-2222-2222-222222222222}"));

ConnectionSettings profile(const QUuid& id) {
    return ConnectionSettings(id, QStringLiteral("ws://127.0.0.1:1/"), {}, QStringLiteral("pw"), {}, {},
                              std::nullopt);
}

AgentRecord agent(const QString& id) {
    AgentRecord record;
    record.sessionId = id;
    record.source = QStringLiteral("pty");
    record.name = QStringLiteral("agent ") + id;
    record.status = QStringLiteral("working");
    return record;
}

QString key(const QUuid& profileID, const QString& id) {
    return vl::MacConnectionCatalog::terminalKey(profileID, id);
}

struct NavigatorTest : ::testing::Test {
    Navigator navigator;
    std::vector<FakeSession*> shown;
    QList<QString> opened;

    void SetUp() override {
        navigator.showInDetail = [this](FakeSession* session) { shown.push_back(session); };
        navigator.openRow = [this](const AgentRecord& row) { opened.append(row.sessionId); };
        navigator.setActiveProfile(profileA);
    }

    // The model's road for one click: expect, make the session, insert it.
    FakeSession* open(const QString& id, const QUuid& profileID = profileA) {
        navigator.expect(key(profileID, id), profileID, agent(id));
        auto session = std::make_unique<FakeSession>();
        session->settings = profile(profileID);
        session->record = agent(id);
        FakeSession* raw = session.get();
        navigator.insert(std::move(session));
        return raw;
    }
};

} // namespace

TEST_F(NavigatorTest, ExpectShowsOpeningAndInsertDisplaysTheSession) {
    navigator.expect(key(profileA, "s1"), profileA, agent("s1"));
    EXPECT_EQ(navigator.placeholder(), Navigator::Placeholder::opening(QStringLiteral("agent s1")));
    EXPECT_EQ(navigator.selectedRowID(), QStringLiteral("s1"));
    EXPECT_EQ(navigator.title(), QStringLiteral("agent s1"));

    auto session = std::make_unique<FakeSession>();
    session->settings = profile(profileA);
    session->record = agent("s1");
    FakeSession* raw = session.get();
    navigator.insert(std::move(session));
    EXPECT_EQ(navigator.visibleSession(), raw);
    EXPECT_FALSE(navigator.placeholder());
    EXPECT_EQ(raw->activations, std::vector<bool>{true});
    EXPECT_EQ(shown.back(), raw);
}

TEST_F(NavigatorTest, ASessionForAnotherRequestIsClosedOnArrival) {
    navigator.expect(key(profileA, "s2"), profileA, agent("s2"));
    auto late = std::make_unique<FakeSession>();
    late->settings = profile(profileA);
    late->record = agent("s1");
    closedIds.clear();
    navigator.insert(std::move(late));
    EXPECT_EQ(closedIds, QStringList{"s1"});
    EXPECT_TRUE(navigator.liveSessions().empty());
    EXPECT_EQ(navigator.placeholder(), Navigator::Placeholder::opening(QStringLiteral("agent s2")));
}

TEST_F(NavigatorTest, FailShowsOnlyForTheAwaitedSession) {
    navigator.expect(key(profileA, "s1"), profileA, agent("s1"));
    navigator.fail(key(profileA, "s9"), QStringLiteral("other"));
    EXPECT_EQ(navigator.placeholder(), Navigator::Placeholder::opening(QStringLiteral("agent s1")));
    navigator.fail(key(profileA, "s1"), QStringLiteral("Unable to open terminal"));
    EXPECT_EQ(navigator.placeholder(),
              Navigator::Placeholder::failed(QStringLiteral("Unable to open terminal")));
}

TEST_F(NavigatorTest, KeepsTheFourMostRecentlyShownAndThoseWithUnconfirmedSends) {
    FakeSession* first = open("s1");
    for (const char* id : {"s2", "s3", "s4"}) {
        open(id);
    }
    EXPECT_EQ(navigator.liveSessions().size(), 4u);
    first->unconfirmed = true;
    FakeSession* second = navigator.liveSessions()[2].get();
    EXPECT_EQ(second->agent().sessionId, QStringLiteral("s2"));
    open("s5");
    // s1 holds an unconfirmed send and stays: five in all.
    EXPECT_EQ(navigator.liveSessions().size(), 5u);
    EXPECT_FALSE(first->closed);

    first->unconfirmed = false;
    open("s6");
    ASSERT_EQ(navigator.liveSessions().size(), 4u);
    QStringList live;
    for (const auto& session : navigator.liveSessions()) {
        live.append(session->agent().sessionId);
    }
    EXPECT_EQ(live, (QStringList{"s6", "s5", "s4", "s3"}));
}

TEST_F(NavigatorTest, RevealReusesALiveSessionUnlessItsConnectionChanged) {
    FakeSession* s1 = open("s1");
    open("s2");
    vl::MacNotificationRoute route;
    route.sessionID = QStringLiteral("s1");
    EXPECT_TRUE(navigator.reveal(key(profileA, "s1"), profile(profileA), route));
    EXPECT_EQ(navigator.visibleSession(), s1);
    ASSERT_EQ(s1->routes.size(), 1u);
    EXPECT_EQ(s1->routes[0], route);
    EXPECT_EQ(navigator.liveSessions().front().get(), s1);

    auto changed = profile(profileA);
    changed.secret = QStringLiteral("new");
    EXPECT_FALSE(navigator.reveal(key(profileA, "s1"), changed, std::nullopt));
    EXPECT_EQ(navigator.liveSessions().size(), 1u);
    EXPECT_EQ(navigator.placeholder(), Navigator::Placeholder::empty());
    EXPECT_FALSE(navigator.reveal(key(profileA, "missing"), profile(profileA), std::nullopt));
}

TEST_F(NavigatorTest, AHostChangeClearsTheDetailButKeepsSessionsLive) {
    FakeSession* s1 = open("s1");
    navigator.setActiveProfile(profileB);
    EXPECT_EQ(navigator.visibleSession(), nullptr);
    EXPECT_FALSE(s1->closed);
    EXPECT_EQ(navigator.liveSessions().size(), 1u);
    EXPECT_EQ(navigator.placeholder(), Navigator::Placeholder::empty());
    EXPECT_FALSE(navigator.selectedRowID());

    // A session of profile B opened now highlights its row; going back to A highlights none.
    open("b1", profileB);
    EXPECT_EQ(navigator.selectedRowID(), QStringLiteral("b1"));
    EXPECT_EQ(navigator.liveSessions().size(), 2u);
}

TEST_F(NavigatorTest, AdoptTakesWindowsSessionsAndClosesDuplicates) {
    FakeSession* live = open("s1");
    std::vector<std::unique_ptr<FakeSession>> incoming;
    for (const char* id : {"s1", "s2", "s3"}) {
        auto session = std::make_unique<FakeSession>();
        session->settings = profile(profileA);
        session->record = agent(id);
        incoming.push_back(std::move(session));
    }
    FakeSession* front = incoming[2].get();
    closedIds.clear();
    navigator.adopt(std::move(incoming));
    EXPECT_EQ(closedIds, QStringList{"s1"}) << "the incoming duplicate, not the live one";
    EXPECT_FALSE(live->closed);
    EXPECT_EQ(navigator.visibleSession(), front);
    EXPECT_EQ(navigator.target()->key, key(profileA, "s3"));
    EXPECT_EQ(navigator.liveSessions().size(), 3u);
}

TEST_F(NavigatorTest, ReleaseVisibleHandsBackOneSessionAndClosesTheRest) {
    closedIds.clear();
    FakeSession* other = open("s1");
    FakeSession* visible = open("s2");
    auto released = navigator.releaseVisible();
    ASSERT_EQ(released.get(), visible);
    EXPECT_FALSE(visible->closed);
    EXPECT_TRUE(visible->mayTakeFocus());
    EXPECT_TRUE(navigator.liveSessions().empty());
    EXPECT_FALSE(navigator.target());
    EXPECT_TRUE(closedIds.contains(QStringLiteral("s1")));
    (void)other;
    EXPECT_EQ(navigator.releaseVisible(), nullptr);
}

TEST_F(NavigatorTest, CloseSessionsOfARemovedProfile) {
    open("s1");
    open("b1", profileB);
    navigator.expect(key(profileB, "b2"), profileB, agent("b2"));
    navigator.closeSessions(profileB);
    ASSERT_EQ(navigator.liveSessions().size(), 1u);
    EXPECT_EQ(navigator.liveSessions()[0]->agent().sessionId, QStringLiteral("s1"));
    EXPECT_FALSE(navigator.target());
    // The session still being opened is closed when it arrives.
    auto late = std::make_unique<FakeSession>();
    late->settings = profile(profileB);
    late->record = agent("b2");
    navigator.insert(std::move(late));
    EXPECT_EQ(navigator.liveSessions().size(), 1u);
}

TEST_F(NavigatorTest, StepMovesWithoutWrapping) {
    navigator.setRows({agent("r1"), agent("r2"), agent("r3")});
    navigator.step(1);
    navigator.step(-1);
    EXPECT_EQ(opened, (QStringList{"r1", "r3"})) << "no selection: forward opens the first, back the last";
    opened.clear();

    open("r3");
    navigator.step(1);
    EXPECT_TRUE(opened.isEmpty()) << "forward from the last row";
    navigator.step(-1);
    EXPECT_EQ(opened, QStringList{"r2"});
    opened.clear();
    open("r1");
    navigator.step(-1);
    EXPECT_TRUE(opened.isEmpty()) << "back from the first row";

    navigator.setRows({});
    navigator.step(1);
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(NavigatorTest, ARowChosenByKeyboardOpensWithoutTakingFocus) {
    navigator.openRow = [this](const AgentRecord& row) { open(row.sessionId); };
    navigator.choose(agent("k1"), true);
    EXPECT_EQ(navigator.visibleSession()->activations, std::vector<bool>{false});
    navigator.choose(agent("m1"), false);
    EXPECT_EQ(navigator.visibleSession()->activations, std::vector<bool>{true});
    EXPECT_TRUE(navigator.focusIntent);

    // Only the visible session may take focus, and not while the sidebar is in use.
    FakeSession* visible = navigator.visibleSession();
    FakeSession* hidden = navigator.liveSessions()[1].get();
    EXPECT_TRUE(visible->mayTakeFocus());
    EXPECT_FALSE(hidden->mayTakeFocus());
    navigator.sidebarAllowsFocus = [] { return false; };
    EXPECT_FALSE(visible->mayTakeFocus());
}
