#pragma once

#include <QJsonValue>
#include <QString>

namespace vld {

// Argument checks shared by every operation. Ranges are closed; a JSON boolean is never a number.
// A caller with a default passes it in place of an absent value.
double finiteNumber(const QJsonValue& value, const QString& name, double low, double high);

// finiteNumber, and the value must also have no fractional part.
qint64 integerNumber(const QJsonValue& value, const QString& name, double low, double high);

// The value of `key`, or `fallback` when the request lacks the key.
QJsonValue valueOr(const QJsonValue& value, const QJsonValue& fallback);

} // namespace vld
