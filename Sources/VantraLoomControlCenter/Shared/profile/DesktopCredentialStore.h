#pragma once

#include "Shared/profile/ConnectionSettings.h"
#include "Shared/records/DesktopLoginCredentials.h"

#include <QString>

#include <optional>

namespace vl {

// The saved desktop login of one connection endpoint, kept in the keychain. The item is named by
// the endpoint (relay URL, Host ID, secret and fingerprint in normal form), so profiles that
// reach the same endpoint share a login, and one whose secret or pin changes no longer finds it.
//
// Every operation reaches the keychain afresh and may block; callers run them off the main thread.
class DesktopCredentialStore {
public:
    static inline const QString service = QStringLiteral("com.vantraloom.ios.desktop-login");

    explicit DesktopCredentialStore(ConnectionSettings settings) : m_settings(std::move(settings)) {}

    const ConnectionSettings& settings() const { return m_settings; }

    // The saved login; nothing when there is none, the keychain cannot be read or the item does
    // not decode. Nothing is reported or logged.
    std::optional<DesktopLoginCredentials> load() const;

    // Stores the login for the endpoint, replacing a saved one. Throws PlatformFailure in the
    // keychain status domain (Keychain::statusDomain) whose code is the status.
    void save(const DesktopLoginCredentials& credentials) const;

    // Removes the saved login of the endpoint; the outcome is not reported.
    void remove() const;

private:
    // The SHA-256, in lower-case hex, of the JSON array of the four endpoint texts.
    static QString account(const ConnectionSettings& settings);

    ConnectionSettings m_settings;
};

} // namespace vl
