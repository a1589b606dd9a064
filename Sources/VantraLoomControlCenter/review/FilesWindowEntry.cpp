#include "review/FilesWindowEntry.h"

#include "review/TerminalFilePreview.h"

namespace vl {

void FilesWindowEntry::presentChanges(const QString& sessionID, const ConnectionSettings& settings) {
    TerminalFilePreview::shared()->presentChanges(sessionID, settings);
}

void FilesWindowEntry::showFile(const QString& sessionID, const ConnectionSettings& settings,
                                const QString& path, std::optional<qint64> line) {
    TerminalFilePreview::presentFile(path, line, sessionID, settings);
}

} // namespace vl
