#include "platform/PlatformError.h"

#include <cstring>

namespace vl {

namespace {

// The English texts other layers match on by substring ("timed out", "hostname",
// "connect to the server", "offline", ...), so they are kept word for word.
QString urlErrorText(qint64 code) {
    switch (code) {
    case PlatformError::cancelled:
        return QStringLiteral("cancelled");
    case PlatformError::badURL:
        return QStringLiteral("bad URL");
    case PlatformError::timedOut:
        return QStringLiteral("The request timed out.");
    case PlatformError::unsupportedURL:
        return QStringLiteral("unsupported URL");
    case PlatformError::cannotFindHost:
        return QStringLiteral("A server with the specified hostname could not be found.");
    case PlatformError::cannotConnectToHost:
        return QStringLiteral("Could not connect to the server.");
    case PlatformError::networkConnectionLost:
        return QStringLiteral("The network connection was lost.");
    case PlatformError::dnsLookupFailed:
        return QStringLiteral("A server with the specified hostname could not be found.");
    case PlatformError::notConnectedToInternet:
        return QStringLiteral("The Internet connection appears to be offline.");
    case PlatformError::badServerResponse:
        return QStringLiteral("bad server response");
    case PlatformError::userAuthenticationRequired:
        return QStringLiteral("user authentication required");
    case PlatformError::cannotDecodeContentData:
        return QStringLiteral("cannot decode raw data");
    case PlatformError::cannotParseResponse:
        return QStringLiteral("cannot parse response");
    case PlatformError::dataNotAllowed:
        return QStringLiteral("A data connection is not currently allowed.");
    case PlatformError::dataLengthExceedsMaximum:
        return QStringLiteral("resource exceeds maximum size");
    case PlatformError::secureConnectionFailed:
        return QStringLiteral(
            "An SSL error has occurred and a secure connection to the server cannot be made.");
    case PlatformError::serverCertificateHasBadDate:
        return QStringLiteral("The certificate for this server has expired.");
    case PlatformError::serverCertificateUntrusted:
        return QStringLiteral("The certificate for this server is invalid.");
    case PlatformError::serverCertificateHasUnknownRoot:
        return QStringLiteral(
            "The certificate for this server was signed by an unknown certifying authority.");
    case PlatformError::serverCertificateNotYetValid:
        return QStringLiteral("The certificate for this server is not yet valid.");
    default:
        return QStringLiteral("An unknown error occurred.");
    }
}

} // namespace

PlatformError::PlatformError(QString domain, qint64 code, QVariantMap userInfo,
                             std::optional<PlatformError> underlying)
    : m_domain(std::move(domain)), m_code(code), m_userInfo(std::move(userInfo)),
      m_underlying(underlying ? std::make_shared<const PlatformError>(std::move(*underlying)) : nullptr) {}

PlatformError PlatformError::url(URLErrorCode code, QVariantMap userInfo,
                                 std::optional<PlatformError> underlying) {
    return PlatformError(urlDomain, code, std::move(userInfo), std::move(underlying));
}

PlatformError PlatformError::posix(int errnoValue) {
    return PlatformError(posixDomain, errnoValue);
}

PlatformError PlatformError::cancellation() {
    return PlatformError(cancellationDomain, 1);
}

QString PlatformError::urlErrorDescription(qint64 code) {
    return urlErrorText(code);
}

QString PlatformError::description() const {
    const QVariant given = m_userInfo.value(localizedDescriptionKey);
    if (given.typeId() == QMetaType::QString) {
        return given.toString();
    }
    if (m_domain == urlDomain) {
        return urlErrorText(m_code);
    }
    if (m_domain == posixDomain) {
        return QStringLiteral("The operation couldn\u2019t be completed. %1")
            .arg(QString::fromLocal8Bit(std::strerror(static_cast<int>(m_code))));
    }
    return QStringLiteral("The operation couldn\u2019t be completed. (%1 error %2.)")
        .arg(m_domain)
        .arg(m_code);
}

bool operator==(const PlatformError& a, const PlatformError& b) {
    if (a.m_domain != b.m_domain || a.m_code != b.m_code || a.m_userInfo != b.m_userInfo) {
        return false;
    }
    if (!a.m_underlying || !b.m_underlying) {
        return !a.m_underlying && !b.m_underlying;
    }
    return *a.m_underlying == *b.m_underlying;
}

} // namespace vl
