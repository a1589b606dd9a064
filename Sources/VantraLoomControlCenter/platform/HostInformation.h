#pragma once

#include <QString>

namespace vl {

// The computer's name as the user knows it: the pretty host name that systemd-hostnamed keeps,
// or the machine's host name when no pretty name is set or hostnamed does not answer.
class HostInformation {
public:
    // Empty when the system gives no name at all.
    static QString localizedName();
};

} // namespace vl
