#pragma once

#include "HelperRecord.h"
#include "XConnection.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

union _XEvent;

namespace vld {

// Makes a text's keys depend on their window still being there. For each round of keys the focus is
// set on that window with revert-to None: should the window end at any moment after, even inside the
// server hold around the round (the server ends a client whose connection dropped whoever holds it),
// the focus is on no window and the server drops the keys, where they would otherwise go to whatever
// the focus reverts to, a program beneath. After the keys, in the same hold, the revert mode goes
// back as the person had it; a set that then finds the window gone tells that it ended in the round.
// A check after each key tells after which: the keys before it went to the window (the server sends
// them to its program as it waits in the hold, and the program may read them before it ends).
//
// Every set is stamped with a time taken as the text begins, less `margin`, never the server's time
// of the request: a focus change stamped later (a click as the window manager passes it on, also one
// made shortly before the text and passed on during it) wins over the text's sets, and the text stops
// there. With the focus on the root, following the pointer, or on another program's window that holds
// the one the keys go to, that window is given the focus for the whole text (a set per round would
// send focus events each round), and the focus is put back as the text ends; the keys then reach it
// only while the pointer stays inside it.
//
// Each round also asks whether a client holds the keyboard (a menu, a window switcher, a screen
// locker): a grab moves no focus, yet takes every key. The question is a keyboard grab stamped later
// than the server's time, which the server turns down before it would take effect: "already grabbed"
// where another client holds the keyboard, else "invalid time". It changes nothing and tells no
// program anything, and comes back with the round's other answers. The pointer is asked the same: a
// menu may hold the pointer alone, its program reading no key while it shows.
class FocusGuard {
public:
    static constexpr std::chrono::milliseconds margin{500};
    // Where the focus is after a round's set: on the window, set (`ours`); on it, set later than the
    // text's time, or still where it was before the text's first set took (`late`); elsewhere
    // (`moved`); on no window, as the window ended (`gone`).
    enum class Answer { ours, late, moved, gone };

    explicit FocusGuard(XConnection& x);
    ~FocusGuard();
    FocusGuard(const FocusGuard&) = delete;
    FocusGuard& operator=(const FocusGuard&) = delete;

    // Guards keys that go as `route` tells to a window of `client` inside the top-level window `top`
    // (XConnection::topLevelOf): the client lookups and the walk up the window tree are made here,
    // before any hold. Begun anew for another window inside `top`, it goes on hearing of `top`.
    void begin(const XConnection::KeyRoute& route, unsigned long client, unsigned long top);
    bool begun() const { return window != 0; }
    // What the helper's record keeps of it, while a text may have set the focus.
    std::optional<HelperRecord::Focus> lease() const;

    // Whether a focus found on `focus` is as the text's sets leave it between rounds.
    bool expects(unsigned long focus) const;
    // Whether keys that go as `route` tells go where they would without the text's sets: with the
    // focus set for the whole text, only while the pointer is inside the window it was set on.
    bool follows(const XConnection::KeyRoute& route) const;

    // Inside a hold: sets the focus for a round and asks where it is then. The answer comes with the
    // next round trip, which may be another question's (`answer` makes none of its own where it has).
    void ask();
    Answer answer();
    // Which a client held as the round's question was answered: the keyboard, the pointer.
    struct Grabs {
        bool keyboard = false;
        bool pointer = false;
    };
    const Grabs& grabs() const { return heldThen; }
    // Which a client holds now: a round trip.
    Grabs grabsNow();
    // Where the server can report where keys go, whose a grab is is asked of it (KeyProbe); where it
    // cannot, this guesses. Whose the grab is that the last question found, as far as the server's
    // events tell: the program's own, where its keys reach the window's program still (a password
    // prompt, a secure keyboard: a grab on the window, inside it, or on an ancestor of the program's,
    // which takes the keys to it), or elsewhere, or not told (`judgeHolder` looks: a completion list
    // and a menu lie outside the window alike). A grab that began before the text told nothing.
    enum class Holder { unknown, program, elsewhere };
    Holder holder();
    // Judges whose the grab is by the popups on the screen (KeyboardHolder), for `client`'s window:
    // its own popup that is no menu holds it for it; no popup at all, where no event told that the
    // grab lies outside the window and no modifier key is held (a switcher's Alt), a grab that shows
    // nothing (a password prompt, a secure keyboard), most likely the program's that has the focus.
    // Round trips: never in a hold.
    Holder judgeHolder(unsigned long client);
    // How many changes were heard after which where the keys go while a client holds the keyboard is
    // to be asked again (KeyProbe), as heard so far: a grab that began or ended, the server telling
    // each to the window with the focus (and to its ancestors), also a grab of the window itself, as
    // focus events of a grab's mode; a round that found the keyboard held by none; the guard begun
    // anew. A grab moves from one window of its client to another telling the window nothing: a menu
    // it opens while it holds the keyboard comes on the screen first, which the text hears of apart
    // (DialogWatch::changes).
    std::uint64_t grabChanges() const { return grabsChanged; }
    // Whether the server told of a change that may take the keys from the window since last asked:
    // the focus leaving it, or the pointer leaving it where the keys follow the pointer. Reads what
    // has come without waiting for more.
    bool stirred();
    // Whether the server told that the focus left the top-level window since the text began, to
    // whatever window and for however short a while: a dialog that took it, even one the text's own
    // sets took it back from, has the rest of the text no more than any other window. As heard so far.
    bool leftTop() const { return left; }
    // Whether the server told that the program's own window that holds the keys' window inside the
    // top-level window (the one a window manager frames) was unmapped or destroyed since the text
    // began: the program closed it, and whatever it had still to read there it drops. As heard so far.
    bool closed() const { return wasClosed; }
    // Hears an event this connection was sent, where it tells of such a change.
    void hear(const _XEvent& event);
    // Hears what has come of the changes of the window and its ancestors up to the top-level window,
    // without waiting for more.
    void hearArrived();
    // Inside a round, after each of its keys: a window that has ended by now fails the check.
    void passKey();
    // Whether the window outlived the last round's keys; known once a round trip followed the round.
    bool lived();
    // Where it did not: how many of the round's keys went out while the window was there, as far as
    // the checks can tell (the last of them may have found it gone).
    std::size_t keysLived() const { return reached; }
    // Ends a round whose answer was `ours`, in the same hold: the revert mode goes back.
    void closeRound();
    // The focus was set on the window later than the text's time: its sets are stamped anew, with the
    // server's time now less the margin. Whether the stamp moved on.
    bool restamp();
    // The window ended in a round, the focus left on no window: it goes where it would have gone.
    void fallBack();
    // Puts back what the text changed of the focus where it is still so; at the text's end.
    void finish();

    // Puts back what an ended helper's text left of the focus, as its record tells, where nothing
    // changed the focus since.
    static void putBack(XConnection& x, const HelperRecord::Focus& focus);

private:
    // Stops hearing of the window's focus and pointer changes.
    void unwatch();
    // Asks whether a client holds the keyboard or the pointer, `now` being the server's time or
    // earlier; `heldAnswer` takes the answers.
    void askGrabbed(std::uint32_t now);
    Grabs heldAnswer();

    XConnection& x;
    unsigned long window = 0; // the window the focus is set on for the keys
    bool perRound = true;     // set for each round, else for the whole text
    unsigned long found = 0;  // the focus as the text found it, and its revert mode
    int foundRevert = 0;
    std::vector<unsigned long>
        ancestors; // of `window`, nearest first, for a focus that reverts to the parent
    std::uint32_t stamp = 0;
    bool took = false;                 // a set took, so the focus may be on the window with revert-to None
    std::optional<unsigned> asked;     // the question's sequence number
    std::optional<unsigned> grabAsked; // the grab questions', the keyboard's
    std::optional<unsigned> pointerAsked;
    Grabs heldThen;
    std::optional<bool> grabInside; // a grab began with the focus on the window: whether the keys still
                                    // reach the program, on the window, inside it or on an ancestor of it
    std::optional<Holder> judged;   // of the grab held since
    bool changed = false;           // a focus or pointer change was heard
    std::uint64_t grabsChanged = 0; // see grabChanges
    unsigned long watched = 0;      // the window whose changes are heard
    unsigned long top = 0;          // the top-level window the text began in, whose focus leaving is heard
    bool left = false;              // the focus left it
    unsigned long own = 0;          // the program's highest window on the way up to it, whose end is heard
    bool wasClosed = false;         // that one was unmapped or destroyed
    // The window, and its ancestors up to the top-level window, all heard; whether each is the
    // program's own.
    std::vector<unsigned long> chain;
    std::vector<bool> owned;
    bool roundOpen = false;
    bool watching = false;             // a round's checks and closing set are watched for an error
    unsigned long mask = 0;            // the events of the window heard
    std::vector<unsigned long> checks; // of the round's keys, by serial
    std::size_t reached = 0;
};

} // namespace vld
