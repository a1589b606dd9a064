#include "Shared/profile/ConnectionProfileState.h"
#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

using vl::ConnectionMode;
using vl::ConnectionProfileState;
using vl::ConnectionSettings;

namespace {

const QString hex64 = QStringLiteral("0123456789abcdef").repeated(4);

ConnectionSettings profile(const QString& relayURL, const QString& hostID, const QString& secret = "pw",
                           const QString& fingerprint = {}, QUuid id = QUuid::createUuid()) {
    return ConnectionSettings(id, relayURL, hostID, secret, fingerprint, QString(), std::nullopt);
}

QList<QUuid> ids(const ConnectionProfileState& state) {
    QList<QUuid> result;
    for (const auto& p : state.profiles) {
        result << p.profileID;
    }
    return result;
}

} // namespace

TEST(ConnectionProfileState, ReplacesTheProfileWithTheSameID) {
    const ConnectionSettings a = profile("wss://a", "ha");
    const ConnectionSettings b = profile("wss://b", "hb");
    const ConnectionProfileState state{{a, b}, a.profileID};
    const ConnectionSettings edited(b.profileID, " wss://c ", " hc ", " new ", hex64.toUpper(), " Name ",
                                    ConnectionMode::relay);

    const ConnectionProfileState next = state.upserting(edited, false);
    ASSERT_EQ(ids(next), ids(state));
    EXPECT_EQ(next.profiles[1], ConnectionSettings(b.profileID, "wss://c", "hc", " new ", hex64, "Name",
                                                   ConnectionMode::relay));
    EXPECT_EQ(next.activeID, a.profileID);
    EXPECT_EQ(state.upserting(edited, true).activeID, b.profileID);
}

TEST(ConnectionProfileState, MatchesSameHostIDWithURLDifferingOnlyInCase) {
    const ConnectionSettings other = profile("wss://other", "host-1");
    const ConnectionSettings existing = profile("wss://Relay.Example/r/x", "host-1", "old");
    const ConnectionProfileState state{{other, existing}, other.profileID};

    const ConnectionProfileState next =
        state.upserting(profile(" wss://relay.example/r/x ", "host-1", "new"), true);
    ASSERT_EQ(ids(next), ids(state)) << "replaced in place, UUID kept";
    EXPECT_EQ(next.profiles[1].relayURL, "wss://relay.example/r/x");
    EXPECT_EQ(next.profiles[1].secret, "new");
    EXPECT_EQ(next.activeID, existing.profileID);

    // Host IDs compare exactly, letter case included.
    EXPECT_EQ(state.upserting(profile("wss://relay.example/r/x", "HOST-1"), false).profiles.size(), 3);
    // The stored URL is taken as stored: a stored leading space is no match under rule 2.
    const ConnectionSettings spaced = profile(" wss://s", "h");
    EXPECT_EQ(ConnectionProfileState({spaced}, spaced.profileID)
                  .upserting(profile("wss://s", "h"), false)
                  .profiles.size(),
              2);
}

TEST(ConnectionProfileState, ActiveHostlessProfileTakesOnTheHost) {
    const ConnectionSettings other = profile("wss://other", "");
    const ConnectionSettings hostless = profile("wss://relay.example/r/x", "", "pw", hex64);
    const ConnectionSettings incoming =
        profile(" wss://relay.example/r/x\n", "host-1", "pw", hex64.toUpper());

    const ConnectionProfileState active{{other, hostless}, hostless.profileID};
    const ConnectionProfileState next = active.upserting(incoming, false);
    ASSERT_EQ(ids(next), ids(active));
    EXPECT_EQ(next.profiles[1].hostID, "host-1");
    EXPECT_EQ(next.profiles[1].profileID, hostless.profileID);

    const ConnectionProfileState inactive{{other, hostless}, other.profileID};
    const ConnectionProfileState appended = inactive.upserting(incoming, false);
    ASSERT_EQ(appended.profiles.size(), 3);
    EXPECT_EQ(appended.profiles[2].profileID, incoming.profileID);
    EXPECT_EQ(appended.activeID, other.profileID);

    // A different secret or fingerprint is a different endpoint.
    EXPECT_EQ(
        active.upserting(profile("wss://relay.example/r/x", "host-1", "other", hex64), false).profiles.size(),
        3);
}

TEST(ConnectionProfileState, HostlessProfileMatchesHostlessProfileWithSameEndpoint) {
    const ConnectionSettings withHost = profile("wss://relay", "h", "pw");
    const ConnectionSettings hostless = profile(" wss://relay ", "", "pw");
    const ConnectionProfileState state{{withHost, hostless}, withHost.profileID};

    const ConnectionProfileState next = state.upserting(profile("wss://relay", "", "pw"), true);
    ASSERT_EQ(ids(next), ids(state));
    EXPECT_EQ(next.profiles[1].relayURL, "wss://relay");
    EXPECT_EQ(next.activeID, hostless.profileID);

    EXPECT_EQ(state.upserting(profile("wss://relay", "", "PW"), false).profiles.size(), 3);
}

TEST(ConnectionProfileState, ActiveIDRules) {
    const ConnectionSettings first = profile("wss://a", "a");
    const ConnectionProfileState empty;
    const ConnectionProfileState one = empty.upserting(first, false);
    EXPECT_EQ(one.activeID, first.profileID) << "the first profile becomes active";

    const QUuid gone = QUuid::createUuid();
    const ConnectionProfileState stale{{first}, gone};
    const ConnectionProfileState next = stale.upserting(profile("wss://b", "b"), false);
    EXPECT_EQ(next.activeID, gone);
    EXPECT_EQ(next.active()->profileID, first.profileID);

    const ConnectionSettings second = profile("wss://b", "b");
    EXPECT_EQ(ConnectionProfileState({first, second}, second.profileID).active()->profileID,
              second.profileID);
    EXPECT_EQ(ConnectionProfileState({first, second}, std::nullopt).active()->profileID, first.profileID);
    EXPECT_FALSE(ConnectionProfileState().active());
    EXPECT_FALSE(ConnectionProfileState({}, gone).active());
}

TEST(ConnectionProfileState, StoredProfilesAreAlwaysInNormalForm) {
    ConnectionProfileState state;
    state = state.upserting(ConnectionSettings(QUuid::createUuid(), "\n wss://a \t", "  h ", " s ",
                                               "AB:CD " + hex64.mid(4).toUpper(), "\u3000Name\u3000",
                                               std::nullopt),
                            false);
    const ConnectionSettings& stored = state.profiles.first();
    EXPECT_EQ(stored.relayURL, "wss://a");
    EXPECT_EQ(stored.hostID, "h");
    EXPECT_EQ(stored.hostName, "Name");
    EXPECT_EQ(stored.secret, " s ");
    EXPECT_EQ(stored.tlsFingerprint, "abcd" + hex64.mid(4));
}

TEST(ConnectionProfileState, EqualityComparesListAndActiveID) {
    const ConnectionSettings a = profile("wss://a", "a");
    const ConnectionSettings b = profile("wss://b", "b");
    EXPECT_EQ(ConnectionProfileState({a, b}, a.profileID), ConnectionProfileState({a, b}, a.profileID));
    EXPECT_FALSE(ConnectionProfileState({a, b}, a.profileID) == ConnectionProfileState({b, a}, a.profileID));
    EXPECT_FALSE(ConnectionProfileState({a, b}, a.profileID) == ConnectionProfileState({a, b}, std::nullopt));
}
