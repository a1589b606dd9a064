#pragma once

#include "cli/CLIConnectionSource.h"

namespace vl {

class ControlCenterModel;

// The control-center model as the companion-tool page sees it: the active connection, exporting
// it to the tool's settings file and pairing this computer. Follows the model's selection.
class ModelCLIConnectionSource final : public CLIConnectionSource {
    Q_OBJECT
public:
    explicit ModelCLIConnectionSource(ControlCenterModel& model, QObject* parent = nullptr);

    std::optional<ConnectionSettings> activeProfile() const override;
    void exportCLIConnection() override;
    QString createLocalCLIPairing() override;

private:
    ControlCenterModel& m_model;
};

} // namespace vl
