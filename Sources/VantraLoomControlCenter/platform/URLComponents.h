#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace vl {

// One item of a URL's query: the text before the first "=" and, when there is an "=", the text
// after it. Both are percent-decoded; "+" is a plus sign, not a space.
struct URLQueryItem {
    QString name;
    std::optional<QString> value;

    bool operator==(const URLQueryItem&) const = default;
};

// A strict parser of URL references (RFC 3986: absolute URLs such as "wss://10.0.0.2:7400/" and
// relative references such as "/r/abc" alike). Every rule that reads a URL goes through it, so they
// all agree on what a URL is:
//
// - A text parses only when it consists of characters that a URL may contain, in the places where
//   they may appear: an inner space, a non-ASCII character, "%" without two hex digits, "[" outside
//   an IP-literal host, or a port with anything but digits makes the whole text unparsable. Nothing
//   is trimmed; a leading or trailing space is an unparsable text too.
// - Each accessor is absent exactly when that part is not written at all. A part that is written
//   but empty is present and empty: "ws://h/?" has an empty query, "ws://h/" has none; "ws://h:/"
//   has no port; "ws://@h" has an empty user and no password.
// - scheme() is given as written (letter case kept); compare it case-insensitively.
// - host() keeps the brackets of an IP literal ("[::1]", "[v1.x]"); IPv6 addresses are checked
//   against the RFC 3986 grammar (no zone identifiers).
// - The plain accessors return their part percent-decoded as UTF-8. A part whose decoded bytes are
//   not valid UTF-8 reads as absent (path(): empty); the percentEncoded... accessors give every
//   part exactly as written.
// - queryItems() splits the query at every "&" (empty items kept, with an empty name) and each item
//   at its first "=".
//
// The parser only reads; it never builds or rewrites a URL.
class URLComponents {
public:
    static std::optional<URLComponents> fromString(const QString& text);

    std::optional<QString> scheme() const { return scheme_; }
    std::optional<QString> user() const;
    std::optional<QString> password() const;
    std::optional<QString> host() const;
    // Absent when no port is written or the port is empty. Ports larger than 2^31 - 1 make the
    // text unparsable; the range of usable ports is for callers to check.
    std::optional<int> port() const { return port_; }
    QString path() const;
    std::optional<QString> query() const;
    std::optional<QList<URLQueryItem>> queryItems() const;
    std::optional<QString> fragment() const;

    std::optional<QString> percentEncodedUser() const { return user_; }
    std::optional<QString> percentEncodedPassword() const { return password_; }
    std::optional<QString> percentEncodedHost() const { return host_; }
    QString percentEncodedPath() const { return path_; }
    std::optional<QString> percentEncodedQuery() const { return query_; }
    std::optional<QString> percentEncodedFragment() const { return fragment_; }

    // The first query item with exactly this name (case-sensitive), or nothing.
    std::optional<URLQueryItem> firstQueryItem(const QString& name) const;

    // Decodes "%XX" escapes as UTF-8; nothing when an escape is malformed or the bytes are not
    // valid UTF-8.
    static std::optional<QString> percentDecoded(const QString& text);

private:
    URLComponents() = default;

    std::optional<QString> scheme_;
    std::optional<QString> user_;
    std::optional<QString> password_;
    std::optional<QString> host_;
    std::optional<int> port_;
    QString path_;
    std::optional<QString> query_;
    std::optional<QString> fragment_;
};

} // namespace vl
