#pragma once

#include "platform/Error.h"

#include <QString>

#include <optional>

namespace vl {

// The error of a failed connection test: one optional text, which is what the user is shown.
class ConnectionTestFailure : public Error {
public:
    explicit ConnectionTestFailure(std::optional<QString> errorDescription);

    const std::optional<QString>& errorDescription() const { return m_errorDescription; }
    // The text, or the empty text when there is none.
    QString description() const override;

    friend bool operator==(const ConnectionTestFailure& a, const ConnectionTestFailure& b) {
        return a.m_errorDescription == b.m_errorDescription;
    }

private:
    std::optional<QString> m_errorDescription;
};

} // namespace vl
