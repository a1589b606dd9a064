#include "Shared/transport/DirectSocketError.h"

#include <cerrno>

namespace vl {

QString DirectSocketError::rawValue(Stage stage) {
    switch (stage) {
    case Stage::resolve:
        return QStringLiteral("resolve");
    case Stage::connect:
        return QStringLiteral("connect");
    case Stage::upgrade:
        return QStringLiteral("upgrade");
    case Stage::open:
        return QStringLiteral("open");
    case Stage::http:
        return QStringLiteral("http");
    }
    return {};
}

std::optional<DirectSocketError::Stage> DirectSocketError::stageFromRaw(const QString& raw) {
    for (Stage s : {Stage::resolve, Stage::connect, Stage::upgrade, Stage::open, Stage::http}) {
        if (rawValue(s) == raw) {
            return s;
        }
    }
    return std::nullopt;
}

PlatformError DirectSocketError::make(PlatformError::URLErrorCode code, Stage stage,
                                      std::optional<qint64> httpStatus) {
    QVariantMap info{{stageKey, rawValue(stage)}};
    if (httpStatus) {
        info.insert(httpStatusKey, QVariant::fromValue<qint64>(*httpStatus));
    }
    return PlatformError::url(code, std::move(info));
}

PlatformError DirectSocketError::posix(int errnoValue, Stage stage) {
    PlatformError::URLErrorCode code = PlatformError::networkConnectionLost;
    switch (errnoValue) {
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
        code = PlatformError::cannotConnectToHost;
        break;
    case ETIMEDOUT:
        code = PlatformError::timedOut;
        break;
    default:
        break;
    }
    return PlatformError::url(code, {{stageKey, rawValue(stage)}}, PlatformError::posix(errnoValue));
}

PlatformError DirectSocketError::ended(const std::optional<PlatformError>& error, Stage stage) {
    if (error && error->domain() == PlatformError::posixDomain) {
        return posix(static_cast<int>(static_cast<qint32>(error->code())), stage);
    }
    return make(PlatformError::networkConnectionLost, stage);
}

PlatformError DirectSocketError::open(const DirectTCPStream::OpenFailure& failure) {
    if (failure.kind == DirectTCPStream::OpenFailure::Kind::connect) {
        return posix(failure.code, Stage::connect);
    }
    return PlatformError::url(PlatformError::cannotFindHost, {{stageKey, rawValue(Stage::resolve)}},
                              PlatformError(resolverDomain, failure.code));
}

std::optional<QString> DirectSocketError::stage(const PlatformError& error) {
    const QVariant value = error.userInfo().value(stageKey);
    if (value.typeId() == QMetaType::QString) {
        return value.toString();
    }
    return std::nullopt;
}

std::optional<qint64> DirectSocketError::httpStatus(const PlatformError& error) {
    const QVariant value = error.userInfo().value(httpStatusKey);
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return value.toLongLong();
    default:
        return std::nullopt;
    }
}

} // namespace vl
