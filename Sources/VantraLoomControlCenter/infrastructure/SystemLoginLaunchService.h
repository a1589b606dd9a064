#pragma once

#include "infrastructure/LoginLaunchService.h"
#include "platform/LoginItem.h"

#include <memory>

namespace vl {

class SerialQueue;

// The login item of this application, read and changed one call at a time on a worker thread.
class SystemLoginLaunchService : public LoginLaunchService {
public:
    explicit SystemLoginLaunchService(LoginItem item = LoginItem());
    ~SystemLoginLaunchService() override;

    QFuture<LoginItem::Status> status() override;
    // Registers only when not enabled yet, unregisters only when enabled.
    QFuture<void> setEnabled(bool enabled) override;

private:
    LoginItem m_item;
    std::unique_ptr<SerialQueue> m_queue;
};

} // namespace vl
