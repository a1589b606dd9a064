#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vl {

// A saved desktop login of a Host: the account the Host's login screen asks for.
struct DesktopLoginCredentials {
    QString username;
    QString password;

    // The stored form: a compact JSON object with the text members "username" and "password".
    QByteArray encoded() const;
    // Nothing unless `data` is a JSON object whose "username" and "password" are both texts.
    static std::optional<DesktopLoginCredentials> decoded(const QByteArray& data);

    bool operator==(const DesktopLoginCredentials& other) const = default;
};

} // namespace vl
