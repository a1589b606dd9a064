#pragma once

#include "platform/Error.h"

namespace vl {

// Why a pasted connection code or pairing link was refused; the description is the English text
// shown to the user.
class PairingCodeError : public Error {
public:
    enum class Kind {
        unsupported,
        invalidRelay,
        invalidSecret,
        invalidHost,
        hostNameTooLong,
        invalidFingerprint
    };

    explicit PairingCodeError(Kind kind) : kind_(kind) {}

    Kind kind() const { return kind_; }
    QString description() const override;

    bool operator==(const PairingCodeError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

} // namespace vl
