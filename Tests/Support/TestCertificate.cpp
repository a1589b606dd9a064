#include "Support/TestCertificate.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>

namespace vltest {

TestCertificate TestCertificate::make(const QString& commonName) {
    TestCertificate result;
    QTemporaryDir dir;
    if (!dir.isValid()) {
        result.error_ = QStringLiteral("no temporary folder: ") + dir.errorString();
        return result;
    }
    const QString keyPath = dir.filePath(QStringLiteral("key.pem"));
    const QString certificatePath = dir.filePath(QStringLiteral("certificate.pem"));

    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(
        QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
         QStringLiteral("-keyout"), keyPath, QStringLiteral("-out"), certificatePath, QStringLiteral("-days"),
         QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName,
         QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost")});
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        result.error_ = QStringLiteral("openssl failed: ") + openssl.errorString() + u'\n' +
                        QString::fromLocal8Bit(openssl.readAll());
        return result;
    }

    QFile certificateFile(certificatePath);
    QFile keyFile(keyPath);
    if (!certificateFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        result.error_ = QStringLiteral("openssl wrote no certificate or key");
        return result;
    }
    result.certificate_ = QSslCertificate(certificateFile.readAll(), QSsl::Pem);
    result.key_ = QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
    if (!result.isValid()) {
        result.error_ = QStringLiteral("the certificate or key made by openssl does not load");
    }
    return result;
}

QByteArray TestCertificate::sha256() const {
    return QCryptographicHash::hash(certificate_.toDer(), QCryptographicHash::Sha256);
}

QString TestCertificate::sha256Hex() const {
    return QString::fromLatin1(sha256().toHex());
}

QSslConfiguration TestCertificate::serverConfiguration() const {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate_);
    configuration.setPrivateKey(key_);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

} // namespace vltest
