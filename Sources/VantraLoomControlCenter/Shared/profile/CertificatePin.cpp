#include "Shared/profile/CertificatePin.h"

#include <QCryptographicHash>

namespace vl {

namespace {

int hexValue(QChar c) {
    if (c >= u'0' && c <= u'9') {
        return c.unicode() - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c.unicode() - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c.unicode() - u'A' + 10;
    }
    return -1;
}

} // namespace

QByteArray CertificatePin::digest(const QSslCertificate& certificate) {
    return QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256);
}

std::optional<QByteArray> CertificatePin::bytes(const QString& pin) {
    if (pin.size() % 2 != 0) {
        return std::nullopt;
    }
    QByteArray out;
    out.reserve(pin.size() / 2);
    for (qsizetype i = 0; i < pin.size(); i += 2) {
        const int high = hexValue(pin[i]);
        const int low = hexValue(pin[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.append(static_cast<char>((high << 4) | low));
    }
    return out;
}

bool CertificatePin::constantTimeEqual(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char accumulator = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        accumulator |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return accumulator == 0;
}

bool CertificatePin::matches(const QSslCertificate& leaf, const QString& pin) {
    if (leaf.isNull()) {
        return false;
    }
    const std::optional<QByteArray> expected = bytes(pin);
    return expected && constantTimeEqual(digest(leaf), *expected);
}

} // namespace vl
