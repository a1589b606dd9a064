#include "NumericChecks.h"

#include "DesktopFailure.h"

#include <cmath>

namespace vld {

double finiteNumber(const QJsonValue& value, const QString& name, double low, double high) {
    if (!value.isDouble()) {
        throw DesktopFailure("Invalid " + name);
    }
    const double number = value.toDouble();
    if (!std::isfinite(number) || number < low || number > high) {
        throw DesktopFailure("Invalid " + name);
    }
    return number;
}

qint64 integerNumber(const QJsonValue& value, const QString& name, double low, double high) {
    const double number = finiteNumber(value, name, low, high);
    if (std::trunc(number) != number) {
        throw DesktopFailure("Invalid integer " + name);
    }
    return static_cast<qint64>(number);
}

QJsonValue valueOr(const QJsonValue& value, const QJsonValue& fallback) {
    return value.isUndefined() ? fallback : value;
}

} // namespace vld
