#pragma once

#include "platform/Error.h"

#include <QString>
#include <QVariantMap>
#include <memory>

namespace vl {

// Codes of the URL error domain, with the values the wire of failure texts, diagnostics and stored
// logs already know them by.
enum class URLErrorCode : qint64 {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    dnsLookupFailed = -1006,
    notConnectedToInternet = -1009,
    redirectToNonExistentLocation = -1010,
    badServerResponse = -1011,
    cannotDecodeContentData = -1016,
    cannotParseResponse = -1017,
    dataNotAllowed = -1020,
    dataLengthExceedsMaximum = -1103,
    secureConnectionFailed = -1200,
    serverCertificateHasBadDate = -1201,
    serverCertificateUntrusted = -1202,
    serverCertificateHasUnknownRoot = -1203,
    serverCertificateNotYetValid = -1204,
};

// An error value with a domain, a code, a user-info map and an optional underlying error: the form
// in which network and system failures travel between threads and reach the failure texts. It can
// also be thrown, since it is a vl::Error.
class PlatformError : public Error {
public:
    static constexpr const char* urlErrorDomain = "NSURLErrorDomain";
    static constexpr const char* posixErrorDomain = "NSPOSIXErrorDomain";
    // The error of work that stopped because its caller cancelled it (not a network failure).
    static constexpr const char* cancellationDomain = "VantraLoom.Cancellation";
    // User-info key whose text, when present, is the error's description.
    static constexpr const char* localizedDescriptionKey = "NSLocalizedDescription";

    PlatformError(QString domain, qint64 code, QVariantMap userInfo = {},
                  std::shared_ptr<const PlatformError> underlying = nullptr);

    static PlatformError url(URLErrorCode code, QVariantMap userInfo = {},
                             std::shared_ptr<const PlatformError> underlying = nullptr);
    // errno values of this platform (ECONNREFUSED, EHOSTUNREACH, ...).
    static PlatformError posix(int errnoValue);
    static PlatformError cancellation();

    const QString& domain() const { return domain_; }
    qint64 code() const { return code_; }
    const QVariantMap& userInfo() const { return userInfo_; }
    // The error that caused this one, or nullptr.
    const PlatformError* underlying() const { return underlying_.get(); }
    std::shared_ptr<const PlatformError> underlyingShared() const { return underlying_; }

    bool isURLError(URLErrorCode code) const;
    bool isCancellation() const;

    // The localized-description entry when present; otherwise the English description of a URL
    // error code, the system's text of an errno value, or a generic sentence naming domain and code.
    QString description() const override;

    // The English description of a URL error code, as shown for URL errors without their own text.
    static QString urlErrorDescription(qint64 code);

    bool operator==(const PlatformError& other) const;

private:
    QString domain_;
    qint64 code_ = 0;
    QVariantMap userInfo_;
    std::shared_ptr<const PlatformError> underlying_;
};

} // namespace vl
