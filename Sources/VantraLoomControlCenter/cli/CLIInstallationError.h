#pragma once

#include "platform/Error.h"

#include <QString>

namespace vl {

// The companion tool's feature error: one message, shown to the user exactly as it is.
class CLIInstallationError : public Error {
public:
    explicit CLIInstallationError(QString message) : m_message(std::move(message)) {}

    const QString& message() const { return m_message; }
    QString description() const override;

private:
    QString m_message;
};

} // namespace vl
