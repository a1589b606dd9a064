#include "peer/MacPeerConfiguration.h"

#include "peer/MacPeerFailure.h"
#include "platform/FileManager.h"
#include "platform/Graphemes.h"
#include "platform/HostInformation.h"
#include "platform/UUIDText.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl {

namespace {

MacPeerFailure unrecognised() {
    return MacPeerFailure(QStringLiteral("Peer 配置无法识别，已停止开放；不会自动重置身份或授权。"));
}

bool validDeviceID(const QString& id) {
    static const QString prefix = QStringLiteral("mac-app-");
    return id.startsWith(prefix) && UUIDText::parse(id.mid(prefix.size())).has_value();
}

} // namespace

MacPeerConfiguration MacPeerConfiguration::fresh() {
    return MacPeerConfiguration{
        1, QStringLiteral("mac-app-") + UUIDText::string(QUuid::createUuid()).toLower(), {}};
}

QString MacPeerConfiguration::scope(const ConnectionSettings& settings) {
    const QString joined = settings.relayURL + QChar(u'\0') + settings.hostID + QChar(u'\0') +
                           settings.normalizedFingerprint() + QChar(u'\0') + settings.secret;
    return QString::fromLatin1(QCryptographicHash::hash(joined.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString MacPeerConfiguration::peerName() {
    // The process's host name, not the pretty one: it needs no service, so registering never
    // waits for hostnamed.
    return Graphemes::cut(HostInformation::hostName() + QStringLiteral(" · Mac App"), 128);
}

MessagePackValue::Map MacPeerConfiguration::registration() const {
    return MessagePackValue::Map{
        {QStringLiteral("t"), MessagePackValue::fromString(QStringLiteral("peer_register"))},
        {QStringLiteral("deviceId"), MessagePackValue::fromString(deviceID)},
        {QStringLiteral("platform"), MessagePackValue::fromString(QStringLiteral("darwin"))},
        {QStringLiteral("name"), MessagePackValue::fromString(peerName())},
        {QStringLiteral("role"), MessagePackValue::fromString(QStringLiteral("manager"))},
        {QStringLiteral("capabilities"),
         MessagePackValue::fromArray({MessagePackValue::fromString(QStringLiteral("peer.desktop")),
                                      MessagePackValue::fromString(QStringLiteral("peer.fs")),
                                      MessagePackValue::fromString(QStringLiteral("peer.exec")),
                                      MessagePackValue::fromString(QStringLiteral("vantraloom.lan"))})},
    };
}

QByteArray MacPeerConfiguration::toJson() const {
    QJsonObject grants;
    for (auto it = permissions.constBegin(); it != permissions.constEnd(); ++it) {
        grants.insert(it.key(), it.value().toJson());
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("version"), version},
                                     {QStringLiteral("deviceID"), deviceID},
                                     {QStringLiteral("permissions"), grants}})
        .toJson(QJsonDocument::Compact);
}

MacPeerConfiguration MacPeerConfiguration::load(const std::optional<QString>& path) {
    if (!path) {
        return fresh();
    }
    const std::optional<QByteArray> bytes = FileManager::readFileIfExists(*path);
    if (!bytes) {
        MacPeerConfiguration configuration = fresh();
        configuration.save(path);
        return configuration;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        throw Error(error.errorString());
    }
    const QJsonObject object = document.object();
    const QJsonValue version = object.value(QStringLiteral("version"));
    const QJsonValue deviceID = object.value(QStringLiteral("deviceID"));
    const QJsonValue grants = object.value(QStringLiteral("permissions"));
    if (!document.isObject() || !version.isDouble() || !deviceID.isString() || !grants.isObject()) {
        throw unrecognised();
    }
    MacPeerConfiguration configuration;
    configuration.version = version.toInt(-1);
    configuration.deviceID = deviceID.toString();
    if (version.toDouble() != 1 || !validDeviceID(configuration.deviceID)) {
        throw unrecognised();
    }
    const QJsonObject grantObject = grants.toObject();
    for (auto it = grantObject.constBegin(); it != grantObject.constEnd(); ++it) {
        if (!it.value().isObject()) {
            throw unrecognised();
        }
        configuration.permissions.insert(it.key(), MacPeerPermission::fromJson(it.value().toObject()));
    }
    for (const MacPeerPermission& permission : std::as_const(configuration.permissions)) {
        permission.validated();
    }
    return configuration;
}

void MacPeerConfiguration::save(const std::optional<QString>& path) const {
    if (!path) {
        return;
    }
    const QString folder = QFileInfo(*path).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        FileManager::createDirectory(folder, 0700);
    }
    const QByteArray temporary =
        QFile::encodeName(folder + QStringLiteral("/.mac-peer-") + UUIDText::string(QUuid::createUuid()));
    const QByteArray bytes = toJson();
    const MacPeerFailure unsaved(QStringLiteral("无法保存 Peer 授权。"));
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw unsaved;
    }
    bool written = true;
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            written = false;
            break;
        }
        done += n;
    }
    written = written && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.constData(), QFile::encodeName(*path).constData()) != 0) {
        ::unlink(temporary.constData());
        throw unsaved;
    }
}

} // namespace vl
