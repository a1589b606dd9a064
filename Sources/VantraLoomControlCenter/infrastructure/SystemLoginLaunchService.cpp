#include "infrastructure/SystemLoginLaunchService.h"

#include "platform/SerialQueue.h"

#include <QPromise>

namespace vl {

SystemLoginLaunchService::SystemLoginLaunchService(LoginItem item)
    : m_item(std::move(item)),
      m_queue(std::make_unique<SerialQueue>(QStringLiteral("dev.vantraloom.login-item"))) {}

SystemLoginLaunchService::~SystemLoginLaunchService() {
    m_queue.reset();
}

QFuture<LoginItem::Status> SystemLoginLaunchService::status() {
    auto promise = std::make_shared<QPromise<LoginItem::Status>>();
    promise->start();
    m_queue->async([this, promise] {
        promise->addResult(m_item.status());
        promise->finish();
    });
    return promise->future();
}

QFuture<void> SystemLoginLaunchService::setEnabled(bool enabled) {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    m_queue->async([this, promise, enabled] {
        try {
            const LoginItem::Status current = m_item.status();
            const bool requested =
                current == LoginItem::Status::enabled || current == LoginItem::Status::requiresApproval;
            if (enabled && !requested) {
                m_item.registerItem();
            } else if (!enabled && requested) {
                m_item.unregisterItem();
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return promise->future();
}

} // namespace vl
