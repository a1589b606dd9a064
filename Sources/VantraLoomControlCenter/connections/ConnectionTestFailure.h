#pragma once

#include "platform/Error.h"
#include "platform/PlatformError.h"

#include <QString>

#include <optional>

namespace vl {

// The error of a failed connection test: one optional text, which is what the user is shown.
class ConnectionTestFailure : public Error {
public:
    // The error's identity where errors are logged or mapped by domain and code.
    static inline const QString errorDomain = QStringLiteral("VantraLoomControlCenter.ConnectionTestFailure");
    static constexpr qint64 errorCode = 1;

    explicit ConnectionTestFailure(std::optional<QString> errorDescription);

    const std::optional<QString>& errorDescription() const { return m_errorDescription; }
    // The text, or the empty text when there is none.
    QString description() const override;
    // This failure as a PlatformError of errorDomain and errorCode, its text as description.
    PlatformError platformError() const;

    friend bool operator==(const ConnectionTestFailure& a, const ConnectionTestFailure& b) {
        return a.m_errorDescription == b.m_errorDescription;
    }

private:
    std::optional<QString> m_errorDescription;
};

} // namespace vl
