#pragma once

#include "platform/LoginItem.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace vl {

class LoginLaunchService;

// Launch at login as the settings show it: the system's state in words, kept consistent while
// a change is in progress or the state is changed elsewhere. Main thread only.
class LoginLaunchSettings : public QObject {
    Q_OBJECT
public:
    using Status = LoginItem::Status;

    static LoginLaunchSettings& shared();

    explicit LoginLaunchSettings(std::shared_ptr<LoginLaunchService> service, QObject* parent = nullptr);

    Status status() const { return m_status; }
    bool loaded() const { return m_loaded; }
    bool updating() const { return m_updating; }
    const std::optional<QString>& error() const { return m_error; }

    // The user has asked for launch at login, approved or not.
    bool requested() const { return m_status == Status::enabled || m_status == Status::requiresApproval; }
    // The status line.
    QString description() const;

    // Re-reads the status; a result that arrives after a newer refresh or change began is dropped.
    // The future finishes when the result has been applied or dropped.
    QFuture<void> refresh();
    // Registers or unregisters, then re-reads the status. Failures end up in error().
    QFuture<void> setEnabled(bool enabled);

signals:
    void changed();

private:
    std::shared_ptr<LoginLaunchService> m_service;
    Status m_status = Status::notRegistered;
    bool m_loaded = false;
    bool m_updating = false;
    std::optional<QString> m_error;
    qint64 m_revision = 0;
};

} // namespace vl
