#pragma once

#include "platform/LoginItem.h"

#include <QFuture>

namespace vl {

// Where launch at login is read and changed. Both operations finish later, off the caller's
// thread; setEnabled fails with the system's error.
class LoginLaunchService {
public:
    virtual ~LoginLaunchService() = default;

    virtual QFuture<LoginItem::Status> status() = 0;
    virtual QFuture<void> setEnabled(bool enabled) = 0;
};

} // namespace vl
