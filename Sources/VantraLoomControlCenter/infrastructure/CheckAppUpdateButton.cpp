#include "infrastructure/CheckAppUpdateButton.h"

#include "infrastructure/MacAppUpdater.h"

namespace vl {

CheckAppUpdateButton::CheckAppUpdateButton(MacAppUpdater& updater, QObject* parent)
    : QAction(QStringLiteral("检查更新…"), parent) {
    setMenuRole(QAction::ApplicationSpecificRole);
    setEnabled(updater.canCheck());
    connect(&updater, &MacAppUpdater::changed, this, [this, &updater] { setEnabled(updater.canCheck()); });
    connect(this, &QAction::triggered, &updater, &MacAppUpdater::check);
}

} // namespace vl
