#include "infrastructure/LoginLaunchSettings.h"

#include "infrastructure/SystemLoginLaunchService.h"
#include "platform/Error.h"
#include "platform/Futures.h"

#include <QPromise>

namespace vl {

LoginLaunchSettings& LoginLaunchSettings::shared() {
    static LoginLaunchSettings* instance =
        new LoginLaunchSettings(std::make_shared<SystemLoginLaunchService>());
    return *instance;
}

LoginLaunchSettings::LoginLaunchSettings(std::shared_ptr<LoginLaunchService> service, QObject* parent)
    : QObject(parent), m_service(std::move(service)) {}

QString LoginLaunchSettings::description() const {
    if (!m_loaded) {
        return QStringLiteral("正在读取系统登录项…");
    }
    switch (m_status) {
    case Status::notRegistered:
        return QStringLiteral("未开启。");
    case Status::enabled:
        return QStringLiteral("已开启，登录电脑后自动打开 VantraLoom。");
    case Status::requiresApproval:
        return QStringLiteral("需要在系统设置的「登录项与扩展」中允许 VantraLoom。");
    case Status::notFound:
        return QStringLiteral("尚未登记登录启动，开启后由系统管理。");
    }
    return QStringLiteral("无法读取登录启动状态，请查看系统设置。");
}

QFuture<void> LoginLaunchSettings::refresh() {
    if (m_updating) {
        return QtFuture::makeReadyFuture();
    }
    const qint64 revision = ++m_revision;
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    Futures::whenFinished(m_service->status(), this, [this, revision, done](QFuture<Status> read) {
        if (read.resultCount() > 0 && m_revision == revision && !m_updating) {
            const Status status = read.result();
            if (status != m_status) {
                m_error.reset();
            }
            m_status = status;
            m_loaded = true;
            emit changed();
        }
        done->finish();
    });
    return done->future();
}

QFuture<void> LoginLaunchSettings::setEnabled(bool enabled) {
    if (m_updating) {
        return QtFuture::makeReadyFuture();
    }
    ++m_revision;
    m_updating = true;
    m_error.reset();
    emit changed();

    auto done = std::make_shared<QPromise<void>>();
    done->start();
    // A continuation that takes the future runs on success and on failure alike.
    Futures::whenFinished(m_service->setEnabled(enabled), this, [this, done](QFuture<void> change) {
        try {
            change.waitForFinished();
        } catch (...) {
            m_error = QStringLiteral("无法更改登录启动：") + Error::describe(std::current_exception());
        }
        Futures::whenFinished(m_service->status(), this, [this, done](QFuture<Status> read) {
            if (read.resultCount() > 0) {
                m_status = read.result();
            }
            m_loaded = true;
            m_updating = false;
            emit changed();
            done->finish();
        });
    });
    return done->future();
}

} // namespace vl
