#pragma once

#include "Shared/codec/MessagePackValue.h"
#include "peer/MacPeerCancellation.h"
#include "peer/MacPeerPermission.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

namespace vl {

// Answers one tool request of a peer within its connection's grant: "info", the four file
// operations and "exec". Blocks until the work is done (a command up to 60 seconds): run it on a
// worker. Never throws; every outcome is a reply map.
class MacPeerExecutor {
public:
    // What commands run with; the application's by default, tests give their own.
    struct Services {
        // The children's environment (the companion tool's filtered one).
        QMap<QString, QString> environment;
        // The browser bridge's command line for the given bridge words; throws when unusable.
        std::function<QStringList(const QStringList&)> bridgeCommand;

        static Services standard();
    };

    static MessagePackValue::Map execute(const QString& op, const MessagePackValue::Map& args,
                                         const MacPeerPermission& permission,
                                         MacPeerCancellation& cancellation,
                                         const Services& services = Services::standard());
    static MessagePackValue::Map cancelled();

    // The bridge words of an "exec" that addresses the browser bridge ("vl browser status",
    // "vl browser call …"), or none.
    static std::optional<QStringList> bridgeWords(const MessagePackValue::Map& args);

    static constexpr qsizetype outputLimit = 131072;

    MacPeerExecutor() = delete;
};

} // namespace vl
