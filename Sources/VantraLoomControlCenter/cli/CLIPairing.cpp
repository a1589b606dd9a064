#include "cli/CLIPairing.h"

#include "Shared/profile/PairingCode.h"

#include <QRandomGenerator>

#include <qrencode.h>

#include <array>

namespace vl {

QString CLIPairing::createCode() {
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    const QByteArray bytes(reinterpret_cast<const char*>(words.data()), sizeof words);
    const QString code =
        QStringLiteral("vl1_") +
        QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    PairingCode::parse(code);
    return code;
}

std::optional<QImage> CLIPairing::qrCode(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    QRcode* code =
        ::QRcode_encodeData(static_cast<int>(bytes.size()),
                            reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M);
    if (!code) {
        return std::nullopt;
    }
    constexpr int quietZone = 4;
    constexpr int scale = 8;
    const int modules = code->width + 2 * quietZone;
    QImage image(modules * scale, modules * scale, QImage::Format_RGB32);
    image.fill(Qt::white);
    const QRgb dark = qRgb(0, 0, 0);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            if ((code->data[y * code->width + x] & 1) == 0) {
                continue;
            }
            for (int dy = 0; dy < scale; ++dy) {
                QRgb* line = reinterpret_cast<QRgb*>(image.scanLine((y + quietZone) * scale + dy));
                for (int dx = 0; dx < scale; ++dx) {
                    line[(x + quietZone) * scale + dx] = dark;
                }
            }
        }
    }
    ::QRcode_free(code);
    return image;
}

} // namespace vl
