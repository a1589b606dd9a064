#include "terminal/TerminalFileLink.h"

#include <QRegularExpression>

#include <limits>

namespace vl {

namespace {

// The leading run of characters that count as numbers, read as a decimal integer when it is one
// (ASCII digits only, within range).
std::optional<qint64> leadingNumber(QStringView text) {
    qsizetype end = 0;
    while (end < text.size() && text.at(end).isNumber()) {
        ++end;
    }
    if (end == 0) {
        return std::nullopt;
    }
    qint64 value = 0;
    for (qsizetype i = 0; i < end; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        const int digit = c - u'0';
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

bool hasControlCharacter(const QString& text) {
    for (const char32_t c : text.toUcs4()) {
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Format) {
            return true;
        }
    }
    return false;
}

} // namespace

std::pair<QString, std::optional<qint64>> TerminalFileLink::stripLocation(const QString& text) {
    static const QRegularExpression suffix(QStringLiteral("(?::\\d+(?::\\d+)?|#L\\d+(?:C\\d+)?)$"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch match = suffix.match(text);
    if (!match.hasMatch()) {
        return {text, std::nullopt};
    }
    QStringView matched = match.capturedView(0);
    qsizetype skip = 0;
    while (skip < matched.size() &&
           (matched.at(skip) == u':' || matched.at(skip) == u'#' || matched.at(skip) == u'L')) {
        ++skip;
    }
    std::optional<qint64> line = leadingNumber(matched.mid(skip));
    if (line && *line <= 0) {
        line.reset();
    }
    return {text.left(match.capturedStart(0)), line};
}

std::optional<TerminalFileLink> TerminalFileLink::parse(const QString& raw) {
    const QString text = raw.trimmed();
    if (text.isEmpty() || text.toUtf8().size() > 4096 || hasControlCharacter(text)) {
        return std::nullopt;
    }

    const QUrl url(text, QUrl::StrictMode);
    if (url.isValid()) {
        const QString scheme = url.scheme().toLower();
        if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
            if (url.host().isEmpty()) {
                return std::nullopt;
            }
            return web(url);
        }
    }

    if (text.toLower().startsWith(QLatin1String("file:"))) {
        if (!url.isValid() || !url.isLocalFile() || url.path().isEmpty()) {
            return std::nullopt;
        }
        auto [path, line] = stripLocation(url.path());
        if (!line) {
            const QString fragment = url.fragment();
            if (fragment.startsWith(QLatin1Char('L'))) {
                // Here a line 0 counts: it is the fragment's own way of writing it.
                line = leadingNumber(QStringView(fragment).mid(1));
            }
        }
        return file(path, line);
    }

    auto [path, line] = stripLocation(text);
    if (path.contains(QLatin1String("://")) || path.contains(QLatin1Char(':'))) {
        return std::nullopt;
    }
    if (path.contains(QLatin1Char('/'))) {
        return file(path, line);
    }
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0 && dot + 1 < path.size()) {
        return file(path, line);
    }
    return std::nullopt;
}

} // namespace vl
