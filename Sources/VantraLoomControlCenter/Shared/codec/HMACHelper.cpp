#include "Shared/codec/HMACHelper.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

namespace vl {

QString HMACHelper::sha256Hex(const QString& secret, const QString& nonce) {
    if (secret.isEmpty()) {
        return QString();
    }
    const QByteArray mac =
        QMessageAuthenticationCode::hash(nonce.toUtf8(), secret.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(mac.toHex());
}

} // namespace vl
