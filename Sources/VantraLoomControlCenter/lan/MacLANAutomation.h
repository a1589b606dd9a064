#pragma once

#include <QObject>
#include <QPointer>

namespace vl {

// The process-wide handler of the app-control actions of the LAN services. It reaches the
// control-center model through a weak reference that the model sets when it starts.
class MacLANAutomation {
public:
    static MacLANAutomation& shared();

    // The control-center model, held weakly (cleared when the model is destroyed).
    QPointer<QObject> model;

private:
    MacLANAutomation() = default;
};

} // namespace vl
