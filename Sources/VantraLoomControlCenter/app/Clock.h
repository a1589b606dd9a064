#pragma once

#include <QDateTime>
#include <functional>

namespace vl {

// "Now" for the model and its monitors: the system clock in the application, a clock that tests
// move by hand elsewhere.
using Clock = std::function<QDateTime()>;

// The system clock, in UTC.
Clock systemClock();

// A time before every real one: the initial retry time, so the first attempt is never delayed.
QDateTime distantPast();

} // namespace vl
