#pragma once

#include <QString>
#include <QUuid>
#include <optional>

namespace vl {

// The text form of identifiers that peers, stores and settings exchange: 36 characters in the
// 8-4-4-4-12 layout, upper-case hex digits, no braces ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
class UUIDText {
public:
    UUIDText() = delete;

    static QString string(const QUuid& id);

    // Reads the 8-4-4-4-12 form in either letter case; anything else (braces, surrounding space,
    // other lengths) gives no identifier.
    static std::optional<QUuid> parse(const QString& text);
};

} // namespace vl
