#include "Support/QtPrinters.h"
#include "connections/MacConnectionCatalog.h"

#include <QUuid>

#include <gtest/gtest.h>

using vl::ConnectionMode;
using vl::ConnectionProfileState;
using vl::ConnectionSettings;
using vl::HostInfo;
using vl::MacConnectionCatalog;

namespace {

const QString relay = QStringLiteral("wss://relay.example/r/1");

ConnectionSettings relayLevel(const QString& secret = "s") {
    return ConnectionSettings(QUuid::createUuid(), relay, "", secret, "AB:CD", "Relay",
                              ConnectionMode::relay);
}

ConnectionSettings hostProfile(const QString& hostID, const QString& name, const QString& url = relay,
                               const QString& secret = "s") {
    return ConnectionSettings(QUuid::createUuid(), url, hostID, secret, "abcd", name, std::nullopt);
}

// A profile as the merge builds it from `base` for a Host.
ConnectionSettings expected(const QUuid& id, const ConnectionSettings& base, const QString& hostID,
                            const QString& name) {
    return ConnectionSettings(id, base.relayURL, hostID, base.secret, base.tlsFingerprint, name, base.mode);
}

TEST(MacConnectionCatalogMerge, RelayLevelProfileBecomesTheSelectedHostAndOthersAreAppended) {
    const ConnectionSettings other = hostProfile("elsewhere", "Other", "ws://10.0.0.9:9000");
    const ConnectionSettings r = relayLevel();
    const ConnectionProfileState state{{other, r}, other.profileID};

    const auto merged = MacConnectionCatalog::merging(state, r, {{"A", "Alpha"}, {"B", "Beta"}}, "A");

    ASSERT_EQ(merged.profiles.size(), 3);
    EXPECT_EQ(merged.profiles[0], other);
    // Base endpoint and mode copied exactly (the fingerprint is not normalised here).
    EXPECT_EQ(merged.profiles[1], expected(r.profileID, r, "A", "Alpha"));
    EXPECT_EQ(merged.profiles[2], expected(merged.profiles[2].profileID, r, "B", "Beta"));
    EXPECT_FALSE(merged.profiles[2].profileID.isNull());
    EXPECT_NE(merged.profiles[2].profileID, r.profileID);
    EXPECT_EQ(merged.activeID, r.profileID);

    // The same list through the Host profile of A: both Hosts match their profiles; names they
    // carry stay; nothing is added.
    ConnectionProfileState renamed = merged;
    renamed.profiles[1].hostName = "My Alpha";
    const auto again =
        MacConnectionCatalog::merging(renamed, renamed.profiles[1], {{"A", "Alpha"}, {"B", "Beta 2"}}, "A");
    EXPECT_EQ(again.profiles, renamed.profiles);
    EXPECT_EQ(again.activeID, r.profileID);
}

TEST(MacConnectionCatalogMerge, SecondRelayLevelProfileOfTheSameRelayIsReplaced) {
    const ConnectionSettings r = relayLevel();
    const auto first =
        MacConnectionCatalog::merging({{r}, r.profileID}, r, {{"A", "Alpha"}, {"B", "Beta"}}, "A");
    ConnectionSettings r2 = relayLevel();
    r2.relayURL = relay + " \n"; // the same endpoint once trimmed
    ConnectionProfileState state = first;
    state.profiles.append(r2);

    const auto merged = MacConnectionCatalog::merging(state, r2, {{"A", "Alpha"}}, "A");
    ASSERT_EQ(merged.profiles.size(), 2);
    EXPECT_EQ(merged.profiles[0], expected(r.profileID, r2, "A", "Alpha"));
    EXPECT_EQ(merged.profiles[1], first.profiles[1]);
    EXPECT_EQ(merged.activeID, r.profileID);
}

TEST(MacConnectionCatalogMerge, EndpointMatchNeedsTheSameSecret) {
    const ConnectionSettings spaced = hostProfile("A", "Mine", relay + "  ");
    const ConnectionSettings otherSecret = hostProfile("B", "Theirs", relay, "different");
    const ConnectionSettings base = relayLevel();
    const auto merged = MacConnectionCatalog::merging({{spaced, otherSecret}, std::nullopt}, base,
                                                      {{"A", "a"}, {"B", "b"}}, "none");
    ASSERT_EQ(merged.profiles.size(), 3);
    EXPECT_EQ(merged.profiles[0], expected(spaced.profileID, base, "A", "Mine"));
    EXPECT_EQ(merged.profiles[1], otherSecret);
    EXPECT_EQ(merged.profiles[2].hostID, "B");
    EXPECT_EQ(merged.profiles[2].secret, "s");
    // No Host was selected: nothing becomes active and the base stays where it is (not listed).
    EXPECT_EQ(merged.activeID, std::nullopt);
}

TEST(MacConnectionCatalogMerge, EdgeCasesOfTheList) {
    const ConnectionSettings r = relayLevel();
    const ConnectionProfileState state{{r}, r.profileID};

    // An empty list changes nothing, the active ID included.
    EXPECT_EQ(MacConnectionCatalog::merging(state, r, {}, "A"), state);

    // A selected Host that is not listed: no activation, no removal.
    const auto unselected = MacConnectionCatalog::merging(state, r, {{"B", "Beta"}}, "A");
    ASSERT_EQ(unselected.profiles.size(), 2);
    EXPECT_EQ(unselected.profiles[0], r);
    EXPECT_EQ(unselected.activeID, r.profileID);

    // A Host listed twice: the second entry updates the profile made for the first.
    const auto twice = MacConnectionCatalog::merging({{}, std::nullopt}, r, {{"A", "one"}, {"A", "two"}}, "");
    ASSERT_EQ(twice.profiles.size(), 1);
    EXPECT_EQ(twice.profiles[0].hostName, "one");

    // A Host without a name: an empty host name, so the display name falls back to the Host ID.
    const auto nameless = MacConnectionCatalog::merging({{}, std::nullopt}, r, {{"mac-7", ""}}, "");
    ASSERT_EQ(nameless.profiles.size(), 1);
    EXPECT_EQ(nameless.profiles[0].hostName, "");
    EXPECT_EQ(nameless.profiles[0].displayName(), "mac-7");
}

TEST(MacConnectionCatalogKeys, SessionKeys) {
    const QUuid id("{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}");
    EXPECT_EQ(MacConnectionCatalog::terminalKey(id, "42"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F:42");
    EXPECT_EQ(MacConnectionCatalog::terminalKey(std::nullopt, "42"), "local:42");
    EXPECT_EQ(MacConnectionCatalog::terminalKey(std::nullopt, "a:b"), "local:a:b");
}

TEST(MacConnectionCatalogTitles, EqualDisplayNamesAreNumberedInListOrder) {
    const ConnectionSettings studio1 = hostProfile("s1", "Studio");
    const ConnectionSettings laptop = hostProfile("l", "Laptop");
    const ConnectionSettings studio2 = hostProfile("s2", " Studio "); // display names are trimmed
    const ConnectionSettings studio3 = hostProfile("s3", "Studio");
    const QList<ConnectionSettings> profiles{studio1, laptop, studio2, studio3};

    EXPECT_EQ(MacConnectionCatalog::tabTitle(studio1, profiles), "Studio · 连接1");
    EXPECT_EQ(MacConnectionCatalog::tabTitle(studio2, profiles), "Studio · \u8fde\u63a52");
    EXPECT_EQ(MacConnectionCatalog::tabTitle(studio3, profiles), "Studio · 连接3");
    EXPECT_EQ(MacConnectionCatalog::tabTitle(laptop, profiles), "Laptop");
    EXPECT_EQ(MacConnectionCatalog::tabTitle(hostProfile("s4", "Studio"), profiles), "Studio");
    EXPECT_EQ(MacConnectionCatalog::tabTitle(studio1, {studio1, laptop}), "Studio");
}

} // namespace
