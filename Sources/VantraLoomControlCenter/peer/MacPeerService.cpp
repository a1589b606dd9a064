#include "peer/MacPeerService.h"

#include <QFile>
#include <QJsonDocument>

namespace vl {

MacPeerService::MacPeerService(std::optional<QString> file) : m_file(std::move(file)) {
    if (!m_file)
        return;
    QFile configuration(*m_file);
    if (!configuration.exists())
        return;
    if (!configuration.open(QIODevice::ReadOnly)) {
        m_closed = true;
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(configuration.readAll(), &error);
    m_closed = error.error != QJsonParseError::NoError || !document.isObject();
}

void MacPeerService::refresh(const QList<ConnectionSettings>& profiles) {
    m_profiles = m_closed ? QList<ConnectionSettings>() : profiles;
}

void MacPeerService::disconnect() {
    m_profiles.clear();
}

} // namespace vl
