#include "peer/MacPeerService.h"

#include "platform/Error.h"

#include <QDateTime>
#include <QPointer>
#include <QSet>

namespace vl {

MacPeerService::MacPeerService(std::optional<QString> file, QObject* parent)
    : QObject(parent), clock([] { return QDateTime::currentMSecsSinceEpoch(); }), m_file(std::move(file)) {
    try {
        m_configuration = MacPeerConfiguration::load(m_file);
    } catch (...) {
        // Held in memory only: the unreadable file keeps the user's identity and grants.
        m_configuration = MacPeerConfiguration::fresh();
        m_valid = false;
        m_error = QStringLiteral("Peer 配置读取失败，已停止开放；请检查 mac-peer.json，不会重置现有授权。");
    }
}

MacPeerService::~MacPeerService() {
    for (auto& [key, link] : m_links) {
        link->onStatus = nullptr;
        link->disconnect();
    }
}

void MacPeerService::setError(std::optional<QString> error) {
    m_error = std::move(error);
    emit changed();
}

MacPeerLink* MacPeerService::link(const QString& scope) const {
    const auto it = m_links.find(scope);
    return it == m_links.end() ? nullptr : it->second.get();
}

void MacPeerService::refresh(const QList<ConnectionSettings>& profiles) {
    if (!m_valid) {
        return;
    }
    QMap<QString, ConnectionSettings> wanted;
    for (const ConnectionSettings& profile : profiles) {
        if (profile.hostID.isEmpty()) {
            continue;
        }
        const QString key = MacPeerConfiguration::scope(profile);
        if (!wanted.contains(key)) {
            wanted.insert(key, profile);
        }
    }

    QStringList existing;
    for (const auto& [key, link] : m_links) {
        existing.append(key);
    }
    for (const QString& key : existing) {
        if (wanted.contains(key)) {
            continue;
        }
        std::unique_ptr<MacPeerLink> link = std::move(m_links.at(key));
        m_links.erase(key);
        link->onStatus = nullptr;
        link->disconnect();
        m_statuses.remove(key);
        if (m_configuration.permissions.contains(key)) {
            MacPeerConfiguration copy = m_configuration;
            copy.permissions.remove(key);
            try {
                copy.save(m_file);
            } catch (...) {
                m_valid = false;
                disconnect();
                setError(
                    QStringLiteral("连接已移除，但无法持久化撤销授权。Peer 已停止，请检查 mac-peer.json。"));
                return;
            }
            m_configuration = copy;
        }
        emit changed();
    }

    const QPointer<MacPeerService> self(this);
    for (auto it = wanted.constBegin(); it != wanted.constEnd(); ++it) {
        const QString key = it.key();
        if (!m_links.count(key)) {
            const ConnectionSettings profile = it.value();
            auto link =
                std::make_unique<MacPeerLink>(profile, m_configuration.registration(), [self, profile] {
                    return self ? self->permission(profile) : MacPeerPermission{};
                });
            link->onStatus = [self, key](const QString& status) {
                if (self && self->m_statuses.value(key) != status) {
                    self->m_statuses.insert(key, status);
                    emit self->changed();
                }
            };
            link->lanHandler = lanHandler;
            link->clock = [self] { return self ? self->clock() : QDateTime::currentMSecsSinceEpoch(); };
            m_links.emplace(key, std::move(link));
        }
        m_links.at(key)->refresh(clock());
    }
}

void MacPeerService::disconnect() {
    for (auto& [key, link] : m_links) {
        link->onStatus = nullptr;
        link->disconnect();
    }
    m_links.clear();
    m_statuses.clear();
    emit changed();
}

MacPeerPermission MacPeerService::permission(const ConnectionSettings& profile) const {
    if (!m_valid) {
        return {};
    }
    return m_configuration.permissions.value(MacPeerConfiguration::scope(profile));
}

void MacPeerService::setPermission(const MacPeerPermission& permission, const ConnectionSettings& profile) {
    if (!m_valid) {
        return;
    }
    try {
        const QString key = MacPeerConfiguration::scope(profile);
        MacPeerConfiguration copy = m_configuration;
        copy.permissions.insert(key, permission.validated());
        copy.save(m_file);
        if (MacPeerLink* existing = link(key)) {
            existing->cancelRequests();
        }
        m_configuration = copy;
        setError(std::nullopt);
    } catch (...) {
        setError(Error::describe(std::current_exception()));
    }
}

} // namespace vl
