#pragma once

#include <cstdint>

union _XEvent;

namespace vld {

class XConnection;

// Whether the program a text types into showed a window of its own beside the one the text began in:
// a dialog, a prompt, a second main window. Whatever the focus says, a program may hand the keys it
// reads to such a window (Qt gives them to its active window, Tk to a grab it takes there), so none
// of the text's keys go out once it shows.
//
// The server tells of it on the root, where its children change: with a window manager that frames
// windows, the program's window reparented into its frame as the manager takes it on; with one that
// does not, or none, the window mapped. It tells so on the helper's own connection, in the order it
// handled the program's requests and the helper's keys: with the server held for a round of keys, what
// has come by the round's round trip tells of every window shown before the keys. Popups set aside from
// the window manager (menus, completion lists, tooltips) take part in the window's own work, and are
// passed over. A window is the program's where its id carries the base of the ids of the program's
// client.
class DialogWatch {
public:
    explicit DialogWatch(XConnection& x);
    ~DialogWatch();
    DialogWatch(const DialogWatch&) = delete;
    DialogWatch& operator=(const DialogWatch&) = delete;

    // From now on, until `end`, hears of the windows shown by the client of `window`, but for `top`,
    // the top-level window the text began in (a manager's frame, or the program's own window).
    void begin(unsigned long window, unsigned long top);
    void end();
    // Hears an event this connection was sent, where it tells of a window shown.
    void hear(const _XEvent& event);
    // Whether a window of the program showed since the text began, as heard of by now: what has come
    // is read, without waiting for more.
    bool shown();
    // How many times a window came, went, moved or was stacked anew on the screen since the watch
    // began, whoever's, as heard of by now (read as `shown` reads).
    std::uint64_t changes();

private:
    XConnection& x;
    unsigned long idMask = 0; // the bits of an id that a client chooses; the rest name the client
    unsigned long client = 0; // the base of the client's ids
    unsigned long top = 0;
    bool hearing = false;
    bool seen = false;
    std::uint64_t changed = 0;
};

} // namespace vld
