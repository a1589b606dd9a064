#include "platform/URLComponents.h"

#include <QStringDecoder>
#include <climits>

namespace vl {

namespace {

bool isAlpha(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}
bool isHex(QChar c) {
    return isDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}
bool isUnreserved(QChar c) {
    return isAlpha(c) || isDigit(c) || c == u'-' || c == u'.' || c == u'_' || c == u'~';
}
bool isSubDelim(QChar c) {
    switch (c.unicode()) {
    case u'!':
    case u'$':
    case u'&':
    case u'\'':
    case u'(':
    case u')':
    case u'*':
    case u'+':
    case u',':
    case u';':
    case u'=':
        return true;
    default:
        return false;
    }
}

// Unreserved characters, sub-delimiters, well-formed percent escapes and the given extra characters.
bool consistsOf(QStringView text, QStringView extra) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
                return false;
            }
            i += 2;
            continue;
        }
        if (!isUnreserved(c) && !isSubDelim(c) && !extra.contains(c)) {
            return false;
        }
    }
    return true;
}

constexpr QStringView pathExtra = u":@/";
constexpr QStringView queryExtra = u":@/?";
constexpr QStringView userInfoExtra = u":";
constexpr QStringView regNameExtra = u"";

// dec-octet: 0-255 without leading zeros.
bool isDecOctet(QStringView s) {
    if (s.isEmpty() || s.size() > 3) {
        return false;
    }
    for (QChar c : s) {
        if (!isDigit(c)) {
            return false;
        }
    }
    if (s.size() > 1 && s[0] == u'0') {
        return false;
    }
    return s.toInt() <= 255;
}

bool isIPv4Address(QStringView s) {
    const QList<QStringView> parts = s.split(u'.');
    if (parts.size() != 4) {
        return false;
    }
    for (QStringView part : parts) {
        if (!isDecOctet(part)) {
            return false;
        }
    }
    return true;
}

bool isH16(QStringView s) {
    if (s.isEmpty() || s.size() > 4) {
        return false;
    }
    for (QChar c : s) {
        if (!isHex(c)) {
            return false;
        }
    }
    return true;
}

// Counts the 16-bit units of colon-separated groups; an IPv4 address may stand as the last group
// when `allowTrailingIPv4` is set. -1 when a group is malformed.
int countIPv6Units(QStringView s, bool allowTrailingIPv4) {
    if (s.isEmpty()) {
        return 0;
    }
    const QList<QStringView> groups = s.split(u':');
    int units = 0;
    for (qsizetype i = 0; i < groups.size(); ++i) {
        const bool last = i == groups.size() - 1;
        if (isH16(groups[i])) {
            units += 1;
        } else if (last && allowTrailingIPv4 && isIPv4Address(groups[i])) {
            units += 2;
        } else {
            return -1;
        }
    }
    return units;
}

bool isIPv6Address(QStringView s) {
    const qsizetype gap = s.indexOf(u"::");
    if (gap < 0) {
        return countIPv6Units(s, true) == 8;
    }
    if (s.indexOf(u"::", gap + 1) >= 0) {
        return false;
    }
    const QStringView right = s.mid(gap + 2);
    // An embedded IPv4 address can only end the whole address, so never on the left of the gap.
    const int leftUnits = countIPv6Units(s.left(gap), false);
    const int rightUnits = countIPv6Units(right, true);
    return leftUnits >= 0 && rightUnits >= 0 && leftUnits + rightUnits <= 7;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool isIPvFuture(QStringView s) {
    if (s.size() < 4 || (s[0] != u'v' && s[0] != u'V')) {
        return false;
    }
    qsizetype i = 1;
    while (i < s.size() && isHex(s[i])) {
        ++i;
    }
    if (i == 1 || i >= s.size() || s[i] != u'.') {
        return false;
    }
    const QStringView tail = s.mid(i + 1);
    if (tail.isEmpty()) {
        return false;
    }
    for (QChar c : tail) {
        if (!isUnreserved(c) && !isSubDelim(c) && c != u':') {
            return false;
        }
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::optional<QString> decodedOrAbsent(const std::optional<QString>& part) {
    if (!part) {
        return std::nullopt;
    }
    return URLComponents::percentDecoded(*part);
}

} // namespace

std::optional<URLComponents> URLComponents::fromString(const QString& text) {
    URLComponents result;
    QStringView rest = text;

    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), ended by ":"
    if (!rest.isEmpty() && isAlpha(rest[0])) {
        qsizetype i = 1;
        while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == u'+' ||
                                   rest[i] == u'-' || rest[i] == u'.')) {
            ++i;
        }
        if (i < rest.size() && rest[i] == u':') {
            result.scheme_ = rest.left(i).toString();
            rest = rest.mid(i + 1);
        }
    }

    const qsizetype hash = rest.indexOf(u'#');
    if (hash >= 0) {
        const QStringView fragment = rest.mid(hash + 1);
        if (!consistsOf(fragment, queryExtra)) {
            return std::nullopt;
        }
        result.fragment_ = fragment.toString();
        rest = rest.left(hash);
    }

    const qsizetype question = rest.indexOf(u'?');
    if (question >= 0) {
        const QStringView query = rest.mid(question + 1);
        if (!consistsOf(query, queryExtra)) {
            return std::nullopt;
        }
        result.query_ = query.toString();
        rest = rest.left(question);
    }

    QStringView path = rest;
    if (rest.startsWith(u"//")) {
        QStringView authority = rest.mid(2);
        const qsizetype slash = authority.indexOf(u'/');
        path = slash >= 0 ? authority.mid(slash) : QStringView();
        if (slash >= 0) {
            authority = authority.left(slash);
        }

        QStringView hostAndPort = authority;
        const qsizetype at = authority.indexOf(u'@');
        if (at >= 0) {
            const QStringView userInfo = authority.left(at);
            if (!consistsOf(userInfo, userInfoExtra)) {
                return std::nullopt;
            }
            const qsizetype colon = userInfo.indexOf(u':');
            if (colon >= 0) {
                result.user_ = userInfo.left(colon).toString();
                result.password_ = userInfo.mid(colon + 1).toString();
            } else {
                result.user_ = userInfo.toString();
            }
            hostAndPort = authority.mid(at + 1);
        }

        QStringView portText;
        bool hasPortText = false;
        if (hostAndPort.startsWith(u'[')) {
            const qsizetype close = hostAndPort.indexOf(u']');
            if (close < 0) {
                return std::nullopt;
            }
            const QStringView literal = hostAndPort.mid(1, close - 1);
            if (!isIPv6Address(literal) && !isIPvFuture(literal)) {
                return std::nullopt;
            }
            result.host_ = hostAndPort.left(close + 1).toString();
            const QStringView after = hostAndPort.mid(close + 1);
            if (!after.isEmpty()) {
                if (after[0] != u':') {
                    return std::nullopt;
                }
                portText = after.mid(1);
                hasPortText = true;
            }
        } else {
            const qsizetype colon = hostAndPort.indexOf(u':');
            const QStringView host = colon >= 0 ? hostAndPort.left(colon) : hostAndPort;
            if (!consistsOf(host, regNameExtra)) {
                return std::nullopt;
            }
            result.host_ = host.toString();
            if (colon >= 0) {
                portText = hostAndPort.mid(colon + 1);
                hasPortText = true;
            }
        }

        if (hasPortText && !portText.isEmpty()) {
            qint64 value = 0;
            for (QChar c : portText) {
                if (!isDigit(c)) {
                    return std::nullopt;
                }
                value = value * 10 + (c.unicode() - u'0');
                if (value > INT_MAX) {
                    return std::nullopt;
                }
            }
            result.port_ = static_cast<int>(value);
        }
    } else if (!result.scheme_) {
        // A relative reference whose first segment holds a colon would read as a scheme.
        const qsizetype slash = path.indexOf(u'/');
        if (path.left(slash >= 0 ? slash : path.size()).contains(u':')) {
            return std::nullopt;
        }
    }

    if (!consistsOf(path, pathExtra)) {
        return std::nullopt;
    }
    result.path_ = path.toString();
    return result;
}

std::optional<QString> URLComponents::percentDecoded(const QString& text) {
    const QByteArray raw = text.toUtf8();
    QByteArray bytes;
    bytes.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c != '%') {
            bytes.append(c);
            continue;
        }
        if (i + 2 >= raw.size()) {
            return std::nullopt;
        }
        const int high = hexValue(raw[i + 1]);
        const int low = hexValue(raw[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.append(static_cast<char>(high * 16 + low));
        i += 2;
    }
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString decoded = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return decoded;
}

std::optional<QString> URLComponents::user() const {
    return decodedOrAbsent(user_);
}
std::optional<QString> URLComponents::password() const {
    return decodedOrAbsent(password_);
}
std::optional<QString> URLComponents::host() const {
    return decodedOrAbsent(host_);
}
QString URLComponents::path() const {
    return percentDecoded(path_).value_or(QString());
}
std::optional<QString> URLComponents::query() const {
    return decodedOrAbsent(query_);
}
std::optional<QString> URLComponents::fragment() const {
    return decodedOrAbsent(fragment_);
}

std::optional<QList<URLQueryItem>> URLComponents::queryItems() const {
    if (!query_) {
        return std::nullopt;
    }
    QList<URLQueryItem> items;
    if (query_->isEmpty()) {
        return items;
    }
    for (const QString& piece : query_->split(u'&')) {
        URLQueryItem item;
        const qsizetype equals = piece.indexOf(u'=');
        // An undecodable name matches no name a caller asks for; an undecodable value reads as absent.
        item.name = percentDecoded(equals >= 0 ? piece.left(equals) : piece).value_or(QString());
        if (equals >= 0) {
            item.value = percentDecoded(piece.mid(equals + 1));
        }
        items.append(std::move(item));
    }
    return items;
}

std::optional<URLQueryItem> URLComponents::firstQueryItem(const QString& name) const {
    const auto items = queryItems();
    if (!items) {
        return std::nullopt;
    }
    for (const URLQueryItem& item : *items) {
        if (item.name == name) {
            return item;
        }
    }
    return std::nullopt;
}

} // namespace vl
