#include "app/ControlCenterCLISource.h"

#include "app/ControlCenterModel.h"

namespace vl {

ControlCenterCLISource::ControlCenterCLISource(ControlCenterModel& model, QObject* parent)
    : CLIConnectionSource(parent), m_model(model) {
    // The active profile is the saved profile the active id names: either list or id may change it.
    connect(&m_model, &ControlCenterModel::profilesChanged, this, &CLIConnectionSource::activeProfileChanged);
    connect(&m_model, &ControlCenterModel::activeProfileIDChanged, this,
            &CLIConnectionSource::activeProfileChanged);
}

std::optional<ConnectionSettings> ControlCenterCLISource::activeProfile() const {
    return m_model.activeProfile();
}

void ControlCenterCLISource::exportCLIConnection() {
    m_model.exportCLIConnection();
}

QString ControlCenterCLISource::createLocalCLIPairing() {
    return m_model.createLocalCLIPairing();
}

} // namespace vl
