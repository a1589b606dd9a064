#pragma once

#include "Shared/profile/ConnectionSettings.h"

#include <QObject>
#include <QString>

#include <optional>

namespace vl {

// What the companion-tool page needs of the control-center model: the active connection, writing
// it into the tool's settings file, and pairing this computer in one step. The settings window
// hands the page the model through this face.
class CLIConnectionSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual std::optional<ConnectionSettings> activeProfile() const = 0;
    // Throws with the text to show.
    virtual void exportCLIConnection() = 0;
    // The new connection code; throws when any step fails.
    virtual QString createLocalCLIPairing() = 0;

signals:
    void activeProfileChanged();
};

} // namespace vl
