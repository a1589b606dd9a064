#pragma once

#include "terminal/TerminalSessionController.h"

namespace vl {

// How terminal sessions reach the shared files-and-changes window; the application installs one.
class FilesWindowEntry final : public TerminalSessionController::FilesWindow {
public:
    void presentChanges(const QString& sessionID, const ConnectionSettings& settings) override;
    void showFile(const QString& sessionID, const ConnectionSettings& settings, const QString& path,
                  std::optional<qint64> line) override;
};

} // namespace vl
