#pragma once

#include <QImage>
#include <QString>

#include <optional>

namespace vl {

// New connection codes with which a phone or another computer pairs with this computer, and
// their QR images.
class CLIPairing {
public:
    // "vl1_" and the unpadded base64url text of 32 random bytes; a code the pairing parser accepts.
    static QString createCode();
    // The QR code of the text's UTF-8 bytes (error correction M), dark on white with a quiet zone
    // of four modules, eight pixels per module; none when the text does not fit a QR code.
    static std::optional<QImage> qrCode(const QString& text);

    CLIPairing() = delete;
};

} // namespace vl
