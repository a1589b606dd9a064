#include "app/ModelCLIConnectionSource.h"

#include "app/ControlCenterModel.h"

namespace vl {

ModelCLIConnectionSource::ModelCLIConnectionSource(ControlCenterModel& model, QObject* parent)
    : CLIConnectionSource(parent), m_model(model) {
    connect(&model, &ControlCenterModel::activeProfileIDChanged, this,
            &CLIConnectionSource::activeProfileChanged);
    connect(&model, &ControlCenterModel::profilesChanged, this, &CLIConnectionSource::activeProfileChanged);
}

std::optional<ConnectionSettings> ModelCLIConnectionSource::activeProfile() const {
    return m_model.activeProfile();
}

void ModelCLIConnectionSource::exportCLIConnection() {
    m_model.exportCLIConnection();
}

QString ModelCLIConnectionSource::createLocalCLIPairing() {
    return m_model.createLocalCLIPairing();
}

} // namespace vl
