#include "platform/PlatformError.h"

#include <cstring>

namespace vl {

PlatformError::PlatformError(QString domain, qint64 code, QVariantMap userInfo,
                             std::shared_ptr<const PlatformError> underlying)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)),
      underlying_(std::move(underlying)) {}

PlatformError PlatformError::url(URLErrorCode code, QVariantMap userInfo,
                                 std::shared_ptr<const PlatformError> underlying) {
    return PlatformError(urlErrorDomain, static_cast<qint64>(code), std::move(userInfo),
                         std::move(underlying));
}

PlatformError PlatformError::posix(int errnoValue) {
    return PlatformError(posixErrorDomain, errnoValue);
}

PlatformError PlatformError::cancellation() {
    return PlatformError(cancellationDomain, 1);
}

bool PlatformError::isURLError(URLErrorCode code) const {
    return domain_ == QLatin1String(urlErrorDomain) && code_ == static_cast<qint64>(code);
}

bool PlatformError::isCancellation() const {
    return domain_ == QLatin1String(cancellationDomain);
}

QString PlatformError::urlErrorDescription(qint64 code) {
    switch (static_cast<URLErrorCode>(code)) {
    case URLErrorCode::unknown:
        return QStringLiteral("unknown error");
    case URLErrorCode::cancelled:
        return QStringLiteral("cancelled");
    case URLErrorCode::badURL:
        return QStringLiteral("bad URL");
    case URLErrorCode::timedOut:
        return QStringLiteral("The request timed out.");
    case URLErrorCode::unsupportedURL:
        return QStringLiteral("unsupported URL");
    case URLErrorCode::cannotFindHost:
        return QStringLiteral("A server with the specified hostname could not be found.");
    case URLErrorCode::cannotConnectToHost:
        return QStringLiteral("Could not connect to the server.");
    case URLErrorCode::networkConnectionLost:
        return QStringLiteral("The network connection was lost.");
    case URLErrorCode::dnsLookupFailed:
        return QStringLiteral("DNS lookup failed.");
    case URLErrorCode::notConnectedToInternet:
        return QStringLiteral("The Internet connection appears to be offline.");
    case URLErrorCode::redirectToNonExistentLocation:
        return QStringLiteral("redirect to non-existent location");
    case URLErrorCode::badServerResponse:
        return QStringLiteral("bad server response");
    case URLErrorCode::cannotDecodeContentData:
        return QStringLiteral("cannot decode raw data");
    case URLErrorCode::cannotParseResponse:
        return QStringLiteral("cannot parse response");
    case URLErrorCode::dataNotAllowed:
        return QStringLiteral("The data connection is not allowed.");
    case URLErrorCode::dataLengthExceedsMaximum:
        return QStringLiteral("resource exceeds maximum size");
    case URLErrorCode::secureConnectionFailed:
        return QStringLiteral(
            "An SSL error has occurred and a secure connection to the server cannot be made.");
    case URLErrorCode::serverCertificateHasBadDate:
        return QStringLiteral("The certificate for this server has expired.");
    case URLErrorCode::serverCertificateUntrusted:
        return QStringLiteral("The certificate for this server is invalid.");
    case URLErrorCode::serverCertificateHasUnknownRoot:
        return QStringLiteral(
            "The certificate for this server was signed by an unknown certifying authority.");
    case URLErrorCode::serverCertificateNotYetValid:
        return QStringLiteral("The certificate for this server is not yet valid.");
    }
    return QStringLiteral("The operation couldn’t be completed. (%1 error %2.)")
        .arg(QLatin1String(urlErrorDomain))
        .arg(code);
}

QString PlatformError::description() const {
    const QVariant own = userInfo_.value(QLatin1String(localizedDescriptionKey));
    if (own.isValid()) {
        return own.toString();
    }
    if (domain_ == QLatin1String(urlErrorDomain)) {
        return urlErrorDescription(code_);
    }
    if (domain_ == QLatin1String(posixErrorDomain)) {
        // The English text, independent of the locale and safe from any thread.
        const char* text = strerrordesc_np(static_cast<int>(code_));
        if (text != nullptr) {
            return QStringLiteral("The operation couldn’t be completed. %1").arg(QString::fromUtf8(text));
        }
    }
    if (isCancellation()) {
        return QStringLiteral("The operation was cancelled.");
    }
    return QStringLiteral("The operation couldn’t be completed. (%1 error %2.)").arg(domain_).arg(code_);
}

bool PlatformError::operator==(const PlatformError& other) const {
    if (domain_ != other.domain_ || code_ != other.code_ || userInfo_ != other.userInfo_) {
        return false;
    }
    if (!underlying_ || !other.underlying_) {
        return !underlying_ && !other.underlying_;
    }
    return *underlying_ == *other.underlying_;
}

} // namespace vl
