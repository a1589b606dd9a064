#include "Shared/profile/DesktopCredentialStore.h"

#include "platform/JsonWriter.h"
#include "platform/Keychain.h"
#include "platform/PlatformFailure.h"

#include <QCryptographicHash>
#include <QJsonArray>

namespace vl {

QString DesktopCredentialStore::account(const ConnectionSettings& settings) {
    // The byte form is fixed: the platform writer's ("\/" for every slash, non-ASCII raw), since
    // saved items are found again only by this exact text.
    const QJsonArray endpoint{settings.relayURL.trimmed(), settings.hostID.trimmed(), settings.secret,
                              settings.normalizedFingerprint()};
    const QByteArray text = JsonWriter::write(endpoint).value_or(QByteArray());
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

std::optional<DesktopLoginCredentials> DesktopCredentialStore::load() const {
    const Keychain::ReadResult read = Keychain::read(service, account(m_settings));
    if (!read.ok()) {
        return std::nullopt;
    }
    return DesktopLoginCredentials::decoded(read.data);
}

void DesktopCredentialStore::save(const DesktopLoginCredentials& credentials) const {
    const Keychain::Outcome written = Keychain::write(service, account(m_settings), credentials.encoded());
    if (!written.ok()) {
        throw PlatformFailure(PlatformError(Keychain::statusDomain, written.status, {}, written.cause));
    }
}

void DesktopCredentialStore::remove() const {
    (void)Keychain::remove(service, account(m_settings));
}

} // namespace vl
