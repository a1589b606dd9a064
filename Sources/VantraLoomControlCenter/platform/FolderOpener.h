#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace vl {

// Shows a local folder in the desktop's file manager through xdg-open, and says whether that
// failed: no xdg-open, no program for folders, a folder that is not there. (Opening it through
// QDesktopServices would only tell whether xdg-open started.)
class FolderOpener {
public:
    // The opener run with the folder's path; tests put a stand-in here.
    QString program = QStringLiteral("xdg-open");

    // Runs the opener; `done` gets nothing when it succeeded, else a short reason, on the main
    // thread while `context` lives.
    void open(const QString& path, QObject* context, std::function<void(std::optional<QString>)> done) const;
};

} // namespace vl
