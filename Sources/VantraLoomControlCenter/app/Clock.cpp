#include "app/Clock.h"


namespace vl {

Clock systemClock() {
    return [] { return QDateTime::currentDateTimeUtc(); };
}

QDateTime distantPast() {
    static const QDateTime past(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    return past;
}

} // namespace vl
