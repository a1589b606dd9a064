#pragma once

#include "platform/Error.h"

#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace vl {

// An error value in the shape the connection code reasons about: a domain, a code, a map of
// extra information and an optional underlying error. Domains and user-info keys are texts, so
// errors built by different layers compare and map the same way. It travels between threads as a
// value and can also be thrown, being a vl::Error.
class PlatformError : public Error {
public:
    // Domains of errors that several layers build or read.
    static inline const QString urlDomain = QStringLiteral("NSURLErrorDomain");
    static inline const QString posixDomain = QStringLiteral("NSPOSIXErrorDomain");
    // Work that stopped because its caller cancelled it (not a network failure).
    static inline const QString cancellationDomain = QStringLiteral("VantraLoom.Cancellation");
    // A description given here wins over the default one of the domain.
    static inline const QString localizedDescriptionKey = QStringLiteral("NSLocalizedDescription");

    // URL error codes; the values are fixed because texts and stored diagnostics carry them.
    enum URLErrorCode : int {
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
        badServerResponse = -1011,
        userAuthenticationRequired = -1013,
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

    PlatformError(QString domain, qint64 code, QVariantMap userInfo = {},
                  std::optional<PlatformError> underlying = std::nullopt);

    static PlatformError url(URLErrorCode code, QVariantMap userInfo = {},
                             std::optional<PlatformError> underlying = std::nullopt);

    // A POSIX error for an errno value of this system.
    static PlatformError posix(int errnoValue);
    static PlatformError cancellation();

    // The English description of a URL error code, as shown for URL errors without their own text.
    static QString urlErrorDescription(qint64 code);

    const QString& domain() const { return m_domain; }
    qint64 code() const { return m_code; }
    const QVariantMap& userInfo() const { return m_userInfo; }
    // The lower-level error that caused this one, if any.
    const PlatformError* underlying() const { return m_underlying.get(); }

    // The English sentence for this error: the user-info description when one is given, else
    // the standard text of its domain and code.
    QString description() const override;

    bool isURLError(URLErrorCode code) const { return m_domain == urlDomain && m_code == code; }
    bool isCancellation() const { return m_domain == cancellationDomain; }

    friend bool operator==(const PlatformError& a, const PlatformError& b);

private:
    QString m_domain;
    qint64 m_code = 0;
    QVariantMap m_userInfo;
    std::shared_ptr<const PlatformError> m_underlying;
};

using URLErrorCode = PlatformError::URLErrorCode;

} // namespace vl
