#include "platform/Graphemes.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace vl {

namespace {

// Counts clusters up to `stop` and gives the position where the `stop`-th one ends (or the end of
// the text when it has fewer), with the count reached.
struct Scan {
    qsizetype count = 0;
    qsizetype end = 0;
};

bool isAscii(QStringView text) {
    char16_t highBits = 0;
    for (QChar c : text) {
        highBits |= c.unicode();
    }
    return highBits < 0x80;
}

Scan scan(QStringView text, qsizetype stop) {
    Scan result;
    if (isAscii(text)) {
        // Among ASCII characters only CR LF stays together.
        qsizetype i = 0;
        while (i < text.size() && result.count < stop) {
            i += (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ? 2 : 1;
            ++result.count;
        }
        result.end = i;
        return result;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    while (result.count < stop) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0) {
            break;
        }
        result.end = next;
        ++result.count;
    }
    return result;
}

} // namespace

qsizetype Graphemes::length(QStringView text) {
    return text.isEmpty() ? 0 : scan(text, text.size()).count;
}

bool Graphemes::exceeds(QStringView text, qsizetype limit) {
    // A character takes at least one code unit.
    if (text.size() <= limit) {
        return false;
    }
    return limit < 0 || scan(text, limit + 1).count > limit;
}

QString Graphemes::cut(const QString& text, qsizetype limit) {
    if (text.size() <= limit) {
        return text;
    }
    if (limit <= 0) {
        return QString();
    }
    return text.left(scan(text, limit).end);
}

qsizetype Graphemes::clusterStart(QStringView text, qsizetype position) {
    if (position >= text.size()) {
        return text.size();
    }
    if (position <= 0) {
        return 0;
    }
    // A character longer than the window is cut inside; no real text has one.
    constexpr qsizetype window = 1024;
    const qsizetype from = std::max<qsizetype>(0, position - window);
    const qsizetype to = std::min(text.size(), position + window);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data() + from, to - from);
    finder.setPosition(position - from);
    if (finder.isAtBoundary()) {
        return position;
    }
    const qsizetype previous = finder.toPreviousBoundary();
    return previous < 0 ? from : from + previous;
}

} // namespace vl
