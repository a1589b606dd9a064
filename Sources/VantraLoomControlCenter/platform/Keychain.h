#pragma once

#include "platform/PlatformError.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace vl {

// Generic-password items in the desktop's Secret Service, named by a service and an account, as
// the stores of this application expect a keychain to behave: one protected blob per (service,
// account), a missing item told apart from every other failure, and failures carried as a numeric
// status. There is deliberately no fallback to a file: when no Secret Service answers, every call
// fails with `notAvailable`.
//
// Every call is synchronous and may block for as long as the desktop asks the user to unlock the
// keyring, so callers run them off the main thread.
class Keychain {
public:
    // Statuses in the numbering the stores' texts and diagnostics already use.
    enum Status : qint32 {
        success = 0,
        // No item with that service and account.
        itemNotFound = -25300,
        // No Secret Service answered on the session bus.
        notAvailable = -25291,
        // The item or the collection stayed locked: the user dismissed the unlock prompt, or no
        // prompt could be shown.
        locked = -25308,
        // Any other failure of the Secret Service.
        failed = -2070,
    };

    // The domain of the status errors that the stores build from these statuses.
    static inline const QString statusDomain = QStringLiteral("NSOSStatusErrorDomain");

    struct Outcome {
        Status status = success;
        // What the Secret Service or the bus said, for diagnostics; never holds item data.
        std::optional<PlatformError> cause;

        bool ok() const { return status == success; }
    };

    struct ReadResult {
        Status status = success;
        std::optional<PlatformError> cause;
        // The item's data; empty unless status is success.
        QByteArray data;

        bool ok() const { return status == success; }
    };

    // The data of the item; itemNotFound when there is none. When the only matching items are
    // locked, the Secret Service is asked to unlock them (the user may be prompted); items that
    // stay locked give `locked`, never itemNotFound.
    static ReadResult read(const QString& service, const QString& account);

    // Creates the item in the default collection or replaces the data of the existing one.
    static Outcome write(const QString& service, const QString& account, const QByteArray& data);

    // Deletes every item of that service and account; itemNotFound when there was none.
    static Outcome remove(const QString& service, const QString& account);
};

} // namespace vl
