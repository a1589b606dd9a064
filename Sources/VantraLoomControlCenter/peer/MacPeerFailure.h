#pragma once

#include "platform/Error.h"

#include <QString>

#include <optional>

namespace vl {

// The error of the peer feature, also thrown by the app-control server and the LAN automation.
// Its text is shown and forwarded exactly as given.
class MacPeerFailure : public Error {
public:
    explicit MacPeerFailure(std::optional<QString> errorDescription)
        : m_errorDescription(std::move(errorDescription)) {}

    const std::optional<QString>& errorDescription() const noexcept { return m_errorDescription; }
    QString description() const override;

private:
    std::optional<QString> m_errorDescription;
};

} // namespace vl
