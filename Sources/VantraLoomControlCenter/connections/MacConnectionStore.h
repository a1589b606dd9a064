#pragma once

#include "Shared/profile/ConnectionSettings.h"
#include "platform/Error.h"
#include "platform/PlatformError.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>
#include <variant>

namespace vl {

// Steps of the settings-file export at which a test can step in (see setCLIExportHookForTesting).
enum class CLIExportStep {
    // The new contents are complete in the temporary file; the settings file is not yet re-read.
    temporaryFileWritten,
    // The settings file was re-read unchanged; the rename comes next.
    aboutToRename,
};

// The application's saved connection profiles, kept whole in one keychain item, and the companion
// tool's settings file, which the application imports a profile from and exports one into.
//
// Every operation blocks on the keychain or the file system; callers run them off the main thread.
class MacConnectionStore {
public:
    // The service the application keeps its profiles under.
    static inline const QString applicationService =
        QStringLiteral("dev.vantraloom.controlcenter.connections");
    // The one item's account.
    static inline const QString account = QStringLiteral("profiles");
    // Errors of this store's own making (not the keychain's, not the decoder's).
    static inline const QString errorDomain = QStringLiteral("VantraLoom.ConnectionStore");
    enum ErrorCode : qint64 {
        // A save was refused because the last load of the same service failed.
        saveRefusedAfterFailedLoad = 1,
    };

    // What load() found: the saved list, or why it could not be read. A failure is never an empty
    // list: profiles() of a failed result throws its error.
    class [[nodiscard]] LoadResult {
    public:
        static LoadResult loaded(QList<ConnectionSettings> profiles) {
            return LoadResult(std::move(profiles));
        }
        static LoadResult failed(PlatformError error) { return LoadResult(std::move(error)); }

        bool ok() const { return std::holds_alternative<QList<ConnectionSettings>>(m_value); }
        // The loaded profiles; throws the load's error (PlatformFailure) when the load failed.
        const QList<ConnectionSettings>& profiles() const;
        // The load's error; none when the load succeeded.
        std::optional<PlatformError> error() const;

    private:
        explicit LoadResult(std::variant<QList<ConnectionSettings>, PlatformError> value)
            : m_value(std::move(value)) {}
        std::variant<QList<ConnectionSettings>, PlatformError> m_value;
    };

    explicit MacConnectionStore(QString service) : m_service(std::move(service)) {}

    const QString& service() const { return m_service; }

    // The stored profiles in stored order; an empty list when no item exists yet. A keychain that
    // cannot be read, or an item that does not decode in full, fails the load.
    //
    // After a failed load, save() refuses to write for this service (in every store object of this
    // process) until a later load succeeds, so a list that was never read cannot be overwritten.
    LoadResult load() const;

    // Replaces the stored list with `profiles`. Throws PlatformFailure: the keychain's status error,
    // or the refusal (errorDomain, saveRefusedAfterFailedLoad) after a failed load.
    void save(const QList<ConnectionSettings>& profiles) const;

    // ---- The companion tool's settings file ---------------------------------------------------

    // The environment of the companion tool's variables (RELAY_URL, VL_SECRET, VL_TLS_PIN,
    // VL_SETTINGS): callers pass the application's own.
    using Environment = QMap<QString, QString>;

    // Why an import (or one of two export checks) failed; the description is the user's text.
    class CLIImportError : public Error {
    public:
        enum class Kind { invalidConnection, missingFile, unreadableFile, malformedFile, missingRelay };

        static CLIImportError invalidConnection(QString message) {
            return CLIImportError(Kind::invalidConnection, std::move(message));
        }
        static CLIImportError missingFile() { return CLIImportError(Kind::missingFile); }
        static CLIImportError unreadableFile() { return CLIImportError(Kind::unreadableFile); }
        static CLIImportError malformedFile() { return CLIImportError(Kind::malformedFile); }
        static CLIImportError missingRelay() { return CLIImportError(Kind::missingRelay); }

        Kind kind() const { return m_kind; }
        // The validation message of invalidConnection; empty otherwise.
        const QString& message() const { return m_message; }
        QString errorDescription() const;
        QString description() const override { return errorDescription(); }

    private:
        explicit CLIImportError(Kind kind, QString message = {})
            : m_kind(kind), m_message(std::move(message)) {}
        Kind m_kind;
        QString m_message;
    };

    // Where the companion tool keeps its settings: VL_SETTINGS when it is set and not empty (taken
    // as it is), else ".vantraloom/settings.json" in the home folder. A location chosen by the user
    // takes precedence over both and is the caller's to apply.
    static QString cliSettingsPath(const Environment& environment);

    // The companion tool's connection as a validated profile in normal form, with the
    // environment's overrides. Throws CLIImportError.
    static ConnectionSettings loadCLIProfile(const QString& path, const Environment& environment);

    // The second half of loadCLIProfile: `data` is the file's contents, none when the file does
    // not exist. Throws CLIImportError.
    static ConnectionSettings decodeCLIProfile(const std::optional<QByteArray>& data,
                                               const Environment& environment);

    // Writes the profile's relay URL, secret and pin into the settings file, keeping every other
    // key. The old file is kept as a backup beside it and replaced in one rename, or left exactly
    // as it was when any step fails. Throws CLIImportError, CLIInstallationError or, for an
    // unreadable file, a folder that cannot be made or a file that is not JSON, PlatformFailure.
    static void saveCLIProfile(const ConnectionSettings& profile, const QString& path);

    // Called at each step of every later export until reset with an empty function. Tests use it
    // to change the file or stop the process between the steps.
    static void setCLIExportHookForTesting(std::function<void(CLIExportStep)> hook);

private:
    QString m_service;
};

} // namespace vl
