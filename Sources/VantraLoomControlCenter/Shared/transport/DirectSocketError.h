#pragma once

#include "Shared/transport/DirectTCPStream.h"
#include "platform/PlatformError.h"

#include <QString>

#include <optional>

namespace vl {

// The error vocabulary of direct connections: URL errors that carry the stage in which a
// connection failed and, for a refused WebSocket upgrade, the HTTP status, with the POSIX or
// resolver error that caused them as underlying error.
class DirectSocketError {
public:
    enum class Stage { resolve, connect, upgrade, open, http };

    static inline const QString stageKey = QStringLiteral("VantraLoomDirectStage");
    static inline const QString httpStatusKey = QStringLiteral("VantraLoomDirectHTTPStatus");
    static inline const QString resolverDomain = QStringLiteral("VantraLoom.Resolver");

    static QString rawValue(Stage stage);
    static std::optional<Stage> stageFromRaw(const QString& raw);

    // A URL error of `code` carrying `stage` (and `httpStatus` when given), no underlying error.
    static PlatformError make(PlatformError::URLErrorCode code, Stage stage,
                              std::optional<qint64> httpStatus = std::nullopt);

    // An errno value of this system mapped to the URL error that describes it.
    static PlatformError posix(int errnoValue, Stage stage);
    // The end of a stream or a failed write: a POSIX error is mapped by its errno, anything else
    // (an orderly end included) is a lost connection.
    static PlatformError ended(const std::optional<PlatformError>& error, Stage stage);
    // A failed DirectTCPStream::open.
    static PlatformError open(const DirectTCPStream::OpenFailure& failure);

    // The stage text of any error; nothing for errors not built with a stage.
    static std::optional<QString> stage(const PlatformError& error);
    // The HTTP status of a refused upgrade; nothing when the error carries none.
    static std::optional<qint64> httpStatus(const PlatformError& error);

    DirectSocketError() = delete;
};

} // namespace vl
