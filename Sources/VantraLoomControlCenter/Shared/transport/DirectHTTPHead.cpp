#include "Shared/transport/DirectHTTPHead.h"

#include <QStringList>

namespace vl {

namespace {

// Horizontal white space: space, tab and the space separators (of Latin-1, the no-break space).
bool isHorizontalSpace(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimmedHorizontally(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isHorizontalSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && isHorizontalSpace(text[end - 1])) {
        --end;
    }
    return text.sliced(begin, end - begin).toString();
}

// The status line split at spaces into at most three parts, empty parts dropped.
QList<QStringView> statusParts(QStringView line) {
    QList<QStringView> parts;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= line.size(); ++i) {
        if (parts.size() == 2) {
            if (start < line.size()) {
                parts.append(line.sliced(start));
            }
            break;
        }
        if (i == line.size() || line[i] == u' ') {
            if (i > start) {
                parts.append(line.sliced(start, i - start));
            }
            start = i + 1;
        }
    }
    return parts;
}

} // namespace

std::optional<DirectHTTPHead> DirectHTTPHead::fromBytes(QByteArrayView bytes) {
    const QString text = QString::fromLatin1(bytes);
    const QList<QStringView> lines = QStringView(text).split(u"\r\n");
    const QList<QStringView> parts = statusParts(lines.first());
    if (parts.size() < 2 || !parts[0].startsWith(u"HTTP/1.")) {
        return std::nullopt;
    }
    QStringView code = parts[1];
    qsizetype digitsFrom = (code.startsWith(u'+') || code.startsWith(u'-')) ? 1 : 0;
    if (code.size() <= digitsFrom) {
        return std::nullopt;
    }
    for (qsizetype i = digitsFrom; i < code.size(); ++i) {
        if (code[i] < u'0' || code[i] > u'9') {
            return std::nullopt;
        }
    }
    bool ok = false;
    const qint64 status = code.toLongLong(&ok);
    if (!ok || status < 100 || status > 599) {
        return std::nullopt;
    }

    DirectHTTPHead head;
    head.status = status;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringView line = lines[i];
        if (line.isEmpty()) {
            continue;
        }
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0) {
            return std::nullopt;
        }
        const QString name = trimmedHorizontally(line.first(colon)).toLower();
        const QString value = trimmedHorizontally(line.sliced(colon + 1));
        auto existing = head.headers.find(name);
        if (existing != head.headers.end()) {
            existing.value() += QStringLiteral(", ") + value;
        } else {
            head.headers.insert(name, value);
        }
    }
    return head;
}

} // namespace vl
