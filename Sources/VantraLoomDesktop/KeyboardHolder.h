#pragma once

#include <vector>

namespace vld {

class XConnection;

// What the popups on the screen show of a grab of the keyboard or the pointer. A popup that takes them
// (a menu, a completion list, a window switcher, a screen locker) is a window of its own program's set
// over all others and aside from the window manager (override-redirect), and shown before it takes
// them. Where the server tells which client a grab takes the keys to (KeyProbe), the program's own
// popups tell its menu, which its keys would pick an item of, from its completion list; where it
// cannot, the highest popup on the screen is the one most likely to hold the keyboard.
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
    // The highest of `client`'s own popups, passing over those of every other client, and what it is:
    // `program` or `programsMenu` (`none`: it shows none). `window` gets it. Round trips: never in a
    // hold.
    static Popup highestOwn(XConnection& x, unsigned long client, unsigned long* window = nullptr);

private:
    // The popups that show, highest first, and whether each is marked as a menu.
    struct Shown {
        unsigned long window = 0;
        bool markedMenu = false;
    };
    static std::vector<Shown> shown(XConnection& x);
    // Whether a popup of a program is its menu: marked so, or standing for a window it shows.
    static bool isMenu(XConnection& x, const Shown& popup);
};

} // namespace vld
