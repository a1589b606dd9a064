#pragma once

#include <QByteArrayView>
#include <QMap>
#include <QString>

#include <optional>

namespace vl {

// One HTTP/1.x response head: tolerant in what it skips (empty lines, the reason phrase, runs of
// spaces), strict in what it refuses (another version, a status outside 100-599, a header line
// without a colon).
struct DirectHTTPHead {
    qint64 status = 0;
    // Lower-cased names; a repeated header's values joined with ", " in order of appearance.
    QMap<QString, QString> headers;

    // The bytes of a head without the blank line that ends it; nothing when they are no acceptable
    // response head.
    static std::optional<DirectHTTPHead> fromBytes(QByteArrayView bytes);

    friend bool operator==(const DirectHTTPHead&, const DirectHTTPHead&) = default;
};

} // namespace vl
