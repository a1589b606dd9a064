#include "connections/MacConnectionStore.h"

#include "cli/CLIInstallationError.h"
#include "platform/FileManager.h"
#include "platform/JsonWriter.h"
#include "platform/Keychain.h"
#include "platform/Paths.h"
#include "platform/PlatformFailure.h"
#include "platform/UUIDText.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl {

namespace {

// ---- keychain store --------------------------------------------------------------------------

// Services whose last load failed in this process. Kept process-wide, not per store object, so
// that no copy or fresh object of the store can write over a list that could not be read.
QMutex failedLoadsMutex;
QSet<QString>& failedLoads() {
    static QSet<QString> services;
    return services;
}

PlatformError keychainFailure(qint32 status, std::optional<PlatformError> cause = std::nullopt) {
    return PlatformError(
        Keychain::statusDomain, status,
        {{PlatformError::localizedDescriptionKey,
          QStringLiteral("Unable to access saved connections in the keyring (%1).").arg(status)}},
        std::move(cause));
}

// The decoder's errors, in the words the platform's decoder uses; the detail names the record
// and key but never a value, since values include secrets.
const QString cocoaDomain = QStringLiteral("NSCocoaErrorDomain");
constexpr qint64 valueNotFoundCode = 4865;
constexpr qint64 readCorruptCode = 4864;

PlatformError decodingError(bool missing, const QString& detail) {
    return PlatformError(
        cocoaDomain, missing ? valueNotFoundCode : readCorruptCode,
        {{PlatformError::localizedDescriptionKey,
          missing ? QStringLiteral("The data couldn\u2019t be read because it is missing.")
                  : QStringLiteral(
                        "The data couldn\u2019t be read because it isn\u2019t in the correct format.")},
         {QStringLiteral("NSDebugDescription"), detail}});
}

const char* const requiredKeys[] = {"id", "name", "relay", "host", "secret", "fingerprint"};

std::variant<QList<ConnectionSettings>, PlatformError> decodeRecords(const QByteArray& data) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        return decodingError(false, QStringLiteral("Not valid JSON: %1.").arg(parseError.errorString()));
    }
    if (!document.isArray()) {
        return decodingError(false, QStringLiteral("Expected an array of connections."));
    }
    QList<ConnectionSettings> profiles;
    const QJsonArray records = document.array();
    for (qsizetype i = 0; i < records.size(); ++i) {
        const QString where = QStringLiteral("Connection %1").arg(i);
        if (!records.at(i).isObject()) {
            return decodingError(false, where + QStringLiteral(" is not an object."));
        }
        const QJsonObject record = records.at(i).toObject();
        for (const char* key : requiredKeys) {
            const QJsonValue value = record.value(QLatin1String(key));
            if (value.isUndefined() || value.isNull()) {
                return decodingError(true, where + QStringLiteral(" has no \"%1\".").arg(QLatin1String(key)));
            }
            if (!value.isString()) {
                return decodingError(false,
                                     where + QStringLiteral(": \"%1\" is not text.").arg(QLatin1String(key)));
            }
        }
        const auto id = UUIDText::parse(record.value(QLatin1String("id")).toString());
        if (!id) {
            return decodingError(false, where + QStringLiteral(": \"id\" is not a UUID."));
        }
        std::optional<ConnectionMode> mode;
        const QJsonValue modeValue = record.value(QLatin1String("mode"));
        if (!modeValue.isUndefined() && !modeValue.isNull()) {
            mode = modeValue.isString() ? connectionModeFromRaw(modeValue.toString()) : std::nullopt;
            if (!mode) {
                return decodingError(false, where + QStringLiteral(": \"mode\" is not a known mode."));
            }
        }
        profiles.append(ConnectionSettings(*id, record.value(QLatin1String("relay")).toString(),
                                           record.value(QLatin1String("host")).toString(),
                                           record.value(QLatin1String("secret")).toString(),
                                           record.value(QLatin1String("fingerprint")).toString(),
                                           record.value(QLatin1String("name")).toString(), mode));
    }
    return profiles;
}

QByteArray encodeRecords(const QList<ConnectionSettings>& profiles) {
    QJsonArray records;
    for (const ConnectionSettings& profile : profiles) {
        QJsonObject record{
            {QStringLiteral("id"), UUIDText::string(profile.profileID)},
            {QStringLiteral("name"), profile.hostName},
            {QStringLiteral("relay"), profile.relayURL},
            {QStringLiteral("host"), profile.hostID},
            {QStringLiteral("secret"), profile.secret},
            {QStringLiteral("fingerprint"), profile.tlsFingerprint},
        };
        if (profile.mode) {
            record.insert(QStringLiteral("mode"), rawValue(*profile.mode));
        }
        records.append(record);
    }
    // Only texts go in, so the writer cannot refuse.
    return JsonWriter::write(records).value_or(QByteArray("[]"));
}

// ---- companion settings file -----------------------------------------------------------------

const QString defaultRelayURL = QStringLiteral("ws://localhost:7400");
const QString bareHostScheme = QStringLiteral("ws://");
const QString bareHostPort = QStringLiteral(":8001");
const QString importedHostName = QStringLiteral("VL Relay");
const QString temporaryPrefix = QStringLiteral(".vl-settings-");

QString symlinkMessage() {
    return QStringLiteral("CLI 配置是符号链接，请直接修改其目标文件。");
}
QString cannotSaveMessage() {
    return QStringLiteral("无法保存 CLI 配置，请检查文件权限。");
}
QString changedMeanwhileMessage() {
    return QStringLiteral("CLI 配置刚被其他程序修改，请重新同步。");
}
QString renameFailedMessage() {
    return QStringLiteral("无法更新 CLI 配置，请检查文件权限。");
}

QMutex exportHookMutex;
std::function<void(CLIExportStep)>& exportHook() {
    static std::function<void(CLIExportStep)> hook;
    return hook;
}

void reachStep(CLIExportStep step) {
    std::function<void(CLIExportStep)> hook;
    {
        const QMutexLocker lock(&exportHookMutex);
        hook = exportHook();
    }
    if (hook) {
        hook(step);
    }
}

// The value of an environment variable when it is set and not empty (not trimmed).
std::optional<QString> overrideFrom(const MacConnectionStore::Environment& environment, const char* name) {
    const auto it = environment.constFind(QLatin1String(name));
    if (it == environment.constEnd() || it->isEmpty()) {
        return std::nullopt;
    }
    return *it;
}

// Creates a new file holding `data` with mode 0600 and flushes it to disk. The names used are
// fresh UUIDs, so the file is created exclusively and a link planted under the name is not
// followed. A partly written file is removed.
bool writeNewFile(const QString& path, const QByteArray& data) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    qsizetype written = 0;
    while (ok && written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, static_cast<size_t>(data.size() - written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        written += ok ? n : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(name.constData());
    }
    return ok;
}

void syncFolder(const QString& folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Removes the temporary file when the export ends without renaming it.
class TemporaryFile {
public:
    explicit TemporaryFile(QString path) : m_path(std::move(path)) {}
    ~TemporaryFile() {
        if (!m_released) {
            ::unlink(QFile::encodeName(m_path).constData());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const QString& path() const { return m_path; }
    void release() { m_released = true; }

private:
    QString m_path;
    bool m_released = false;
};

QString newUUIDText() {
    return UUIDText::string(QUuid::createUuid());
}

// The settings file's bytes as they are now: none when there is no file. A read failure is
// passed on.
std::optional<QByteArray> currentContents(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw PlatformFailure(PlatformError::posix(errno));
    }
    // Nothing when it was removed between the two looks.
    return FileManager::readFileIfExists(path);
}

} // namespace

// ---- keychain store --------------------------------------------------------------------------

const QList<ConnectionSettings>& MacConnectionStore::LoadResult::profiles() const {
    if (const auto* error = std::get_if<PlatformError>(&m_value)) {
        throw PlatformFailure(*error);
    }
    return std::get<QList<ConnectionSettings>>(m_value);
}

std::optional<PlatformError> MacConnectionStore::LoadResult::error() const {
    if (const auto* error = std::get_if<PlatformError>(&m_value)) {
        return *error;
    }
    return std::nullopt;
}

MacConnectionStore::LoadResult MacConnectionStore::load() const {
    const Keychain::ReadResult read = Keychain::read(m_service, account);
    std::variant<QList<ConnectionSettings>, PlatformError> outcome;
    if (read.status == Keychain::itemNotFound) {
        outcome = QList<ConnectionSettings>();
    } else if (read.status != Keychain::success) {
        outcome = keychainFailure(read.status, read.cause);
    } else {
        outcome = decodeRecords(read.data);
    }
    const QMutexLocker lock(&failedLoadsMutex);
    if (auto* error = std::get_if<PlatformError>(&outcome)) {
        failedLoads().insert(m_service);
        return LoadResult::failed(std::move(*error));
    }
    failedLoads().remove(m_service);
    return LoadResult::loaded(std::get<QList<ConnectionSettings>>(std::move(outcome)));
}

void MacConnectionStore::save(const QList<ConnectionSettings>& profiles) const {
    {
        const QMutexLocker lock(&failedLoadsMutex);
        if (failedLoads().contains(m_service)) {
            throw PlatformFailure(PlatformError(
                errorDomain, saveRefusedAfterFailedLoad,
                {{PlatformError::localizedDescriptionKey,
                  QStringLiteral("Saved connections could not be read from the keyring, so they were not "
                                 "replaced. If the keyring is locked, unlock it and restart the app. If it "
                                 "is unlocked, the saved item (service \"%1\") is damaged: remove or "
                                 "repair it in a keyring manager, then restart the app.")
                      .arg(m_service)}}));
        }
    }
    const Keychain::Outcome written = Keychain::write(m_service, account, encodeRecords(profiles));
    if (!written.ok()) {
        throw PlatformFailure(keychainFailure(written.status, written.cause));
    }
}

// ---- companion settings file -----------------------------------------------------------------

QString MacConnectionStore::CLIImportError::errorDescription() const {
    switch (m_kind) {
    case Kind::invalidConnection:
        return QStringLiteral("VL 连接配置无效：") + m_message;
    case Kind::missingFile:
        return QStringLiteral("未找到本机 VL 配置。若 CLI 使用了自定义位置，请点击「选择配置文件」。");
    case Kind::unreadableFile:
        return QStringLiteral("无法读取 VL 配置文件，请检查文件权限或重新选择文件。");
    case Kind::malformedFile:
        return QStringLiteral("VL 配置文件格式不正确，需要包含连接配置的 JSON 文件。");
    case Kind::missingRelay:
        return QStringLiteral("未找到 VL 连接配置，请选择配置文件或粘贴配对码。");
    }
    return {};
}

QString MacConnectionStore::cliSettingsPath(const Environment& environment) {
    if (const auto given = overrideFrom(environment, "VL_SETTINGS")) {
        return *given;
    }
    return Paths::vantraloomDirectory() + QStringLiteral("/settings.json");
}

ConnectionSettings MacConnectionStore::loadCLIProfile(const QString& path, const Environment& environment) {
    std::optional<QByteArray> data;
    try {
        data = FileManager::readFileIfExists(path);
    } catch (const PlatformFailure&) {
        throw CLIImportError::unreadableFile();
    }
    if (!data && !overrideFrom(environment, "RELAY_URL")) {
        throw CLIImportError::missingFile();
    }
    return decodeCLIProfile(data, environment);
}

ConnectionSettings MacConnectionStore::decodeCLIProfile(const std::optional<QByteArray>& data,
                                                        const Environment& environment) {
    std::optional<QString> middle;
    std::optional<QString> secret;
    std::optional<QString> tlsPin;
    if (data) {
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(*data, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            throw CLIImportError::malformedFile();
        }
        const QJsonObject object = document.object();
        const auto field = [&object](const char* key, std::optional<QString>& into) {
            const QJsonValue value = object.value(QLatin1String(key));
            if (value.isUndefined() || value.isNull()) {
                return;
            }
            if (!value.isString()) {
                throw CLIImportError::malformedFile();
            }
            into = value.toString();
        };
        field("middle", middle);
        field("secret", secret);
        field("tlsPin", tlsPin);
    } else if (!overrideFrom(environment, "RELAY_URL")) {
        throw CLIImportError::missingRelay();
    }

    QString relay = overrideFrom(environment, "RELAY_URL")
                        .value_or(middle && !middle->isEmpty() ? *middle : defaultRelayURL)
                        .trimmed();
    const QString lower = relay.toLower();
    if (!lower.startsWith(QLatin1String("ws://")) && !lower.startsWith(QLatin1String("wss://"))) {
        static const QRegularExpression hasPort(QStringLiteral(":\\d+$"),
                                                QRegularExpression::UseUnicodePropertiesOption);
        relay = bareHostScheme + relay + (hasPort.match(relay).hasMatch() ? QString() : bareHostPort);
    }

    const ConnectionSettings profile =
        ConnectionSettings(QUuid::createUuid(), relay, QString(),
                           overrideFrom(environment, "VL_SECRET").value_or(secret.value_or(QString())),
                           overrideFrom(environment, "VL_TLS_PIN").value_or(tlsPin.value_or(QString())),
                           importedHostName, std::nullopt)
            .normalized();
    if (const auto message = profile.validationError()) {
        throw CLIImportError::invalidConnection(*message);
    }
    return profile;
}

void MacConnectionStore::saveCLIProfile(const ConnectionSettings& given, const QString& path) {
    const ConnectionSettings profile = given.normalized();
    if (const auto message = profile.validationError()) {
        throw CLIImportError::invalidConnection(*message);
    }

    const QByteArray encodedPath = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(encodedPath.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
        throw CLIInstallationError(symlinkMessage());
    }

    const std::optional<QByteArray> old = currentContents(path);
    QJsonObject settings;
    if (old) {
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(*old, &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            throw PlatformFailure(PlatformError(
                cocoaDomain, 3840,
                {{PlatformError::localizedDescriptionKey,
                  QStringLiteral(
                      "The data couldn\u2019t be read because it isn\u2019t in the correct format.")},
                 {QStringLiteral("NSDebugDescription"),
                  QStringLiteral("%1 at offset %2.").arg(parseError.errorString()).arg(parseError.offset)}}));
        }
        if (!document.isObject()) {
            throw CLIImportError::malformedFile();
        }
        settings = document.object();
    }
    settings.insert(QStringLiteral("middle"), profile.relayURL);
    settings.insert(QStringLiteral("secret"), profile.secret);
    if (profile.tlsFingerprint.isEmpty()) {
        settings.remove(QStringLiteral("tlsPin"));
    } else {
        settings.insert(QStringLiteral("tlsPin"), profile.tlsFingerprint);
    }
    const std::optional<QByteArray> contents =
        JsonWriter::write(settings, JsonWriter::Options{.sortedKeys = true, .prettyPrinted = true});
    if (!contents) {
        // Only a number JSON cannot express stops the writer, and parsed JSON holds none.
        throw PlatformFailure(PlatformError(cocoaDomain, 3851));
    }

    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    FileManager::createDirectory(folder, 0700);

    if (old) {
        const QString backup = folder + QLatin1Char('/') + info.fileName() + QStringLiteral(".vantraloom-") +
                               newUUIDText() + ".bak";
        if (!writeNewFile(backup, *old)) {
            throw CLIInstallationError(cannotSaveMessage());
        }
    }

    TemporaryFile temporary(folder + QLatin1Char('/') + temporaryPrefix + newUUIDText());
    if (!writeNewFile(temporary.path(), *contents)) {
        temporary.release(); // nothing of ours is there
        throw CLIInstallationError(cannotSaveMessage());
    }
    reachStep(CLIExportStep::temporaryFileWritten);

    if (currentContents(path) != old) {
        throw CLIInstallationError(changedMeanwhileMessage());
    }
    reachStep(CLIExportStep::aboutToRename);

    if (::rename(QFile::encodeName(temporary.path()).constData(), encodedPath.constData()) != 0) {
        throw CLIInstallationError(renameFailedMessage());
    }
    temporary.release();
    syncFolder(folder);
}

void MacConnectionStore::setCLIExportHookForTesting(std::function<void(CLIExportStep)> hook) {
    const QMutexLocker lock(&exportHookMutex);
    exportHook() = std::move(hook);
}

} // namespace vl
