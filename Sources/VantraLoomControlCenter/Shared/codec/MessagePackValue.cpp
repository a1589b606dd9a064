#include "Shared/codec/MessagePackValue.h"

#include <cmath>
#include <limits>

namespace vl {

std::optional<qint64> MessagePackValue::intValue() const {
    if (const qint64* value = asInt()) {
        return *value;
    }
    if (const quint64* value = asUInt()) {
        if (*value <= quint64(std::numeric_limits<qint64>::max())) {
            return qint64(*value);
        }
        return std::nullopt;
    }
    if (const double* value = asDouble()) {
        // -2^63 and 2^63 are exact doubles; NaN fails every comparison and infinities fall outside.
        constexpr double lower = -9223372036854775808.0;
        constexpr double upper = 9223372036854775808.0;
        if (*value >= lower && *value < upper && std::trunc(*value) == *value) {
            return qint64(*value);
        }
    }
    return std::nullopt;
}

std::optional<double> MessagePackValue::numberValue() const {
    if (const qint64* value = asInt()) {
        return double(*value);
    }
    if (const quint64* value = asUInt()) {
        return double(*value);
    }
    if (const double* value = asDouble()) {
        return *value;
    }
    return std::nullopt;
}

} // namespace vl
