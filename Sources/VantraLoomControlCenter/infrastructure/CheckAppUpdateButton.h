#pragma once

#include <QAction>

namespace vl {

class MacAppUpdater;

// The application menu's "检查更新…" item: runs a check, disabled while none is possible.
class CheckAppUpdateButton : public QAction {
    Q_OBJECT
public:
    explicit CheckAppUpdateButton(MacAppUpdater& updater, QObject* parent = nullptr);
};

} // namespace vl
