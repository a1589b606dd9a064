#pragma once

namespace vld {

class XConnection;

// Whose a grab of the keyboard is, as far as the display shows it. The server tells that a client
// holds the keyboard, never which. But a popup that takes the keyboard (a menu, a completion list, a
// window switcher, a screen locker) is a window of its own program's set over all others and aside
// from the window manager (override-redirect), and shown before it takes the keyboard: the highest
// such window on the screen is the one most likely to hold it.
class KeyboardHolder {
public:
    enum class Popup {
        none,         // no popup shows
        program,      // one of `client`'s own, not a menu: a completion list, say
        programsMenu, // a menu of `client`'s (a combo box's list included), marked so or standing for
                      // a window it shows: its keys pick an item
        another,      // another client's: a window switcher, a screen locker, another program's menu
    };
    // The highest popup on the screen, and whose it is. Tooltips, notifications and windows that show
    // nothing on the screen (a window manager keeps one such mapped for good) take no keyboard, and are
    // passed over. Round trips: never in a hold.
    static Popup highest(XConnection& x, unsigned long client);
};

} // namespace vld
