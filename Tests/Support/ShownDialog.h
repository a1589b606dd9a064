#pragma once

// Finding a dialog the application has shown, and acting on it from the event loop: whatever
// opens a dialog may not return before the dialog closes, so a test acts on it from a timer that
// waits until the dialog is there.
#include <QApplication>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace vltest {

// The visible window of type `Dialog` with the title, or nullptr.
template <typename Dialog> Dialog* shownDialog(const QString& title) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<Dialog*>(widget);
        if (dialog && dialog->isVisible() && dialog->windowTitle() == title) {
            return dialog;
        }
    }
    return nullptr;
}

// Runs `action` once, from the event loop, as soon as such a dialog is shown, for as long as the
// returned timer lives (a test that ends early leaves no action behind for the next one).
template <typename Dialog>
[[nodiscard]] std::unique_ptr<QTimer> whenShown(const QString& title, std::function<void(Dialog*)> action) {
    auto poll = std::make_unique<QTimer>();
    poll->setInterval(10);
    QTimer* timer = poll.get();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, title, action = std::move(action)] {
        Dialog* dialog = shownDialog<Dialog>(title);
        if (!dialog) {
            return;
        }
        timer->stop();
        action(dialog);
    });
    poll->start();
    return poll;
}

} // namespace vltest
