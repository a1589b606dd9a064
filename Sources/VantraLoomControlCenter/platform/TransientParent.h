#pragma once

class QWidget;

namespace vl {

// The window another top-level window stands over on the desktop: the window manager keeps it
// above that window, without the window being owned by it (it may outlive that window, and it
// stays an application window of its own, with the application's keys).
class TransientParent {
public:
    // Makes `owner`'s window the one `window` (a top-level widget) stands over, or none; before
    // or after `window` is shown, and again whenever it is shown later.
    static void set(QWidget& window, QWidget* owner);
};

} // namespace vl
