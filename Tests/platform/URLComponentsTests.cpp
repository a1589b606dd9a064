#include "Support/QtPrinters.h"
#include "platform/URLComponents.h"

#include <gtest/gtest.h>

using vl::URLComponents;
using vl::URLQueryItem;

namespace {

URLComponents parsed(const QString& text) {
    const auto components = URLComponents::fromString(text);
    EXPECT_TRUE(components.has_value()) << text.toStdString();
    return components ? *components : *URLComponents::fromString(QString());
}

} // namespace

TEST(URLComponents, SplitsAnAbsoluteURLIntoItsParts) {
    const auto url = parsed("wss://alice:s%40cret@10.0.0.2:7400/r/a%20b?x=1&y#frag%2F");
    EXPECT_EQ(url.scheme(), "wss");
    EXPECT_EQ(url.user(), "alice");
    EXPECT_EQ(url.password(), "s@cret");
    EXPECT_EQ(url.percentEncodedPassword(), "s%40cret");
    EXPECT_EQ(url.host(), "10.0.0.2");
    EXPECT_EQ(url.port(), 7400);
    EXPECT_EQ(url.path(), "/r/a b");
    EXPECT_EQ(url.percentEncodedPath(), "/r/a%20b");
    EXPECT_EQ(url.query(), "x=1&y");
    EXPECT_EQ(url.fragment(), "frag/");
}

TEST(URLComponents, AbsentPartsDifferFromEmptyOnes) {
    const auto bare = parsed("ws://h");
    EXPECT_EQ(bare.host(), "h");
    EXPECT_FALSE(bare.user());
    EXPECT_FALSE(bare.password());
    EXPECT_FALSE(bare.port());
    EXPECT_EQ(bare.path(), "");
    EXPECT_FALSE(bare.query());
    EXPECT_FALSE(bare.queryItems());
    EXPECT_FALSE(bare.fragment());

    const auto empties = parsed("ws://@h:/?#");
    EXPECT_EQ(empties.user(), "");
    EXPECT_FALSE(empties.password());
    EXPECT_FALSE(empties.port()) << "an empty port is no port";
    EXPECT_EQ(empties.path(), "/");
    EXPECT_EQ(empties.query(), "");
    EXPECT_EQ(empties.queryItems(), QList<URLQueryItem>{});
    EXPECT_EQ(empties.fragment(), "");

    EXPECT_EQ(parsed("ws://").host(), "");
    EXPECT_EQ(parsed("ws://u:@h").password(), "");
}

TEST(URLComponents, SchemeKeepsItsCaseAndRelativeReferencesHaveNone) {
    EXPECT_EQ(parsed("WSS://H/").scheme(), "WSS");
    EXPECT_EQ(parsed("WSS://H/").host(), "H");

    const auto relative = parsed("/r/abc?q");
    EXPECT_FALSE(relative.scheme());
    EXPECT_FALSE(relative.host());
    EXPECT_EQ(relative.path(), "/r/abc");

    const auto networkPath = parsed("//example.org:80/x");
    EXPECT_FALSE(networkPath.scheme());
    EXPECT_EQ(networkPath.host(), "example.org");
    EXPECT_EQ(networkPath.port(), 80);

    // A name followed by a colon is a scheme, so a bare "host:port" is not an address.
    const auto hostPort = parsed("localhost:7400");
    EXPECT_EQ(hostPort.scheme(), "localhost");
    EXPECT_FALSE(hostPort.host());
    EXPECT_EQ(hostPort.path(), "7400");

    EXPECT_EQ(parsed("").path(), "");
    EXPECT_EQ(parsed("vantraloom:pair").path(), "pair");
}

TEST(URLComponents, BracketedIPLiteralsKeepTheirBrackets) {
    const struct {
        const char* text;
        const char* host;
        std::optional<int> port;
    } cases[] = {
        {"ws://[::1]:7400/", "[::1]", 7400},
        {"ws://[::]", "[::]", std::nullopt},
        {"ws://[2001:db8::8:800:200c:417a]", "[2001:db8::8:800:200c:417a]", std::nullopt},
        {"ws://[1:2:3:4:5:6:7:8]:1", "[1:2:3:4:5:6:7:8]", 1},
        {"ws://[::ffff:192.168.1.1]", "[::ffff:192.168.1.1]", std::nullopt},
        {"ws://[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:6:1.2.3.4]", std::nullopt},
        {"ws://[1::]", "[1::]", std::nullopt},
        {"ws://[v1.a:b]", "[v1.a:b]", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto url = parsed(c.text);
        EXPECT_EQ(url.host(), c.host) << c.text;
        EXPECT_EQ(url.port(), c.port) << c.text;
    }
}

TEST(URLComponents, RefusesTextsThatAreNotURLs) {
    const char* refused[] = {
        "ws://10.0.0.2:7400/a b", // inner space
        " ws://10.0.0.2:7400",    // nothing is trimmed
        "ws://10.0.0.2:7400 ",
        "ws://10.0.0.2:74a0", // port with a letter
        "ws://10.0.0.2:-1",
        "ws://h:99999999999", // port beyond any integer we keep
        "ws://h:1:2",         // two colons outside brackets
        "ws://exa mple",
        "ws://ex%zzample", // broken percent escape
        "ws://h/%4",
        "ws://h/%",
        "ws://hö/", // not ASCII
        "ws://h/ä",
        "ws://h/a|b", // character never allowed in a URL
        "ws://h/{x}",
        "ws://a@b@c",               // "@" inside the host
        "ws://h/x#a#b",             // "#" inside the fragment
        "ws://[::1",                // unclosed bracket
        "ws://[::1]x",              // junk after the literal
        "ws://[1:2:3:4:5:6:7:8:9]", // too many groups
        "ws://[1:2:3:4:5:6:7]",     // too few groups without a gap
        "ws://[1::2::3]",           // two gaps
        "ws://[12345::]",           // group too long
        "ws://[::1%25eth0]",        // zone identifiers are not RFC 3986
        "ws://[1.2.3.4::]",         // embedded IPv4 only at the end
        "ws://[::256.1.1.1]",
        "ws://[::01.1.1.1]",
        "ws://[10.0.0.1]", // IPv4 does not go in brackets
        "ws://[v.x]",      // IPvFuture needs a version
        "ws://h/[x]",      // brackets outside the host
        "1ab:cd",          // a relative path whose first segment has a colon
        "a\nb",
    };
    for (const char* text : refused) {
        EXPECT_FALSE(URLComponents::fromString(QString::fromUtf8(text))) << text;
    }
}

TEST(URLComponents, QueryItemsSplitAtAmpersandAndFirstEquals) {
    const auto url =
        parsed("vantraloom://pair?v=1&secret=a+b%2Bc%26d%3De&flag&empty=&x=1=2&&v=2&n=%E4%BD%A0");
    const QList<URLQueryItem> expected = {
        {"v", "1"},
        {"secret", "a+b+c&d=e"},
        {"flag", std::nullopt},
        {"empty", ""},
        {"x", "1=2"},
        {"", std::nullopt},
        {"v", "2"},
        {"n", QString::fromUtf8("你")},
    };
    EXPECT_EQ(url.queryItems(), expected);
    EXPECT_EQ(url.firstQueryItem("v")->value, "1");
    EXPECT_EQ(url.firstQueryItem("secret")->value, "a+b+c&d=e") << "a plus sign stays a plus sign";
    EXPECT_FALSE(url.firstQueryItem("V")) << "names are case-sensitive";
    EXPECT_FALSE(url.firstQueryItem("missing"));
}

TEST(URLComponents, UndecodableBytesReadAsAbsent) {
    const auto url = parsed("ws://h%FF/p%FE?k=%C3&ok=1#%80");
    EXPECT_FALSE(url.host());
    EXPECT_EQ(url.percentEncodedHost(), "h%FF");
    EXPECT_EQ(url.path(), "");
    EXPECT_FALSE(url.query());
    EXPECT_EQ(url.percentEncodedQuery(), "k=%C3&ok=1");
    EXPECT_FALSE(url.firstQueryItem("k")->value);
    EXPECT_EQ(url.firstQueryItem("ok")->value, "1");
    EXPECT_FALSE(url.fragment());

    EXPECT_EQ(URLComponents::percentDecoded("%EF%BB%BFx"), QString(QChar(0xFEFF)) + "x")
        << "a leading byte-order mark is kept";
}
