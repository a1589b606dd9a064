#pragma once

#include "cli/CLIConnectionSource.h"

namespace vl {

class ControlCenterModel;

// The control-center model as the companion-tool page sees it.
class ControlCenterCLISource : public CLIConnectionSource {
    Q_OBJECT
public:
    explicit ControlCenterCLISource(ControlCenterModel& model, QObject* parent = nullptr);

    std::optional<ConnectionSettings> activeProfile() const override;
    void exportCLIConnection() override;
    QString createLocalCLIPairing() override;

private:
    ControlCenterModel& m_model;
};

} // namespace vl
