#include "FocusGuard.h"

#include "KeyboardHolder.h"

#include <algorithm>
#include <cstdlib>

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace vld {
namespace {

// How far ahead of the server's time the keyboard question is stamped: later still for as long as a
// text runs, and within the half of the clock's range that the server takes for later, not earlier.
constexpr std::uint32_t aheadOfServer = 24u * 60 * 60 * 1000;

// Whether `event` tells of the focus or the pointer of one of the `windows` (a vector of them).
Bool aboutWindow(Display*, XEvent* event, XPointer windows) {
    const int type = event->type;
    const auto& heard = *reinterpret_cast<const std::vector<unsigned long>*>(windows);
    return (type == FocusIn || type == FocusOut || type == EnterNotify || type == LeaveNotify ||
            type == UnmapNotify || type == DestroyNotify) &&
           std::find(heard.begin(), heard.end(), event->xany.window) != heard.end();
}

// Whether `window` is mapped with all its ancestors, so the focus may be set on it.
bool viewable(Display* dpy, unsigned long window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(dpy, window, &attributes) && attributes.map_state == IsViewable;
}

} // namespace

FocusGuard::FocusGuard(XConnection& x) : x(x) {}

FocusGuard::~FocusGuard() {
    finish();
}

void FocusGuard::begin(const XConnection::KeyRoute& route, unsigned long client, unsigned long topLevel) {
    if (!begun()) {
        left = false;
        wasClosed = false;
    }
    found = route.focus;
    foundRevert = route.revert;
    took = false;
    roundOpen = false;
    asked.reset();
    const bool onWindow = found != None && found != PointerRoot && found != x.root();
    if (onWindow && (found == route.target || x.clientOf(found) == client)) {
        perRound = true;
        window = found;
    } else {
        // The highest window of the program's own on the way up from the one that gets the keys: no
        // other window of it stands between that one and whatever would get the keys should it end.
        perRound = false;
        window = route.target;
        for (unsigned long at = x.parentOf(window); at != None && at != x.root() && at != found;
             at = x.parentOf(at)) {
            if (x.clientOf(at) != client) {
                break;
            }
            window = at;
        }
    }
    ancestors.clear();
    if (perRound && foundRevert == RevertToParent) {
        for (unsigned long at = x.parentOf(window); at != None; at = x.parentOf(at)) {
            ancestors.push_back(at);
        }
    }
    heldThen = {};
    grabInside.reset();
    judged.reset();
    ++grabsChanged;
    // Where the focus leaves it, or the pointer where the keys follow it, the server tells: a wait
    // ends then, rather than at its deadline. Its ancestors up to the top-level window are heard too:
    // the focus leaving that, and a grab that takes the keyboard onto one of them. The windows heard
    // before go unheard only after: a change in between is heard all the same.
    const std::vector<unsigned long> was = x.lost() ? std::vector<unsigned long>() : chain;
    chain.assign(1, window);
    owned.assign(1, true);
    for (unsigned long at = window; at != topLevel;) {
        at = x.parentOf(at);
        if (at == None || at == x.root()) {
            break;
        }
        chain.push_back(at);
        owned.push_back(x.clientOf(at) == client);
    }
    // The program's own window highest up the chain is heard as it is unmapped or destroyed: the
    // program closing it (a dialog closed by a Return) tells the server so before anything it does
    // after, its sign of reading too.
    own = window;
    for (std::size_t at = 1; at < chain.size() && owned[at]; ++at) {
        own = chain[at];
    }
    mask = FocusChangeMask | (perRound ? 0 : LeaveWindowMask) | (own == window ? StructureNotifyMask : 0);
    XSelectInput(x.display(), window, mask);
    for (auto at = chain.begin() + 1; at != chain.end(); ++at) {
        XSelectInput(x.display(), *at, FocusChangeMask | (*at == own ? StructureNotifyMask : 0));
    }
    watched = window;
    top = chain.back();
    for (const unsigned long before : was) {
        if (std::find(chain.begin(), chain.end(), before) == chain.end()) {
            XSelectInput(x.display(), before, NoEventMask);
        }
    }
    changed = false;
    x.takeError(); // lookups of a window gone meanwhile
    // The server's clock is 32 bits of milliseconds, and wraps.
    stamp = static_cast<std::uint32_t>(x.serverTime()) - static_cast<std::uint32_t>(margin.count());
    if (stamp == CurrentTime) {
        stamp = 1;
    }
}

std::optional<HelperRecord::Focus> FocusGuard::lease() const {
    if (!begun()) {
        return std::nullopt;
    }
    HelperRecord::Focus lease;
    lease.window = window;
    lease.time = stamp;
    if (perRound) {
        // Between rounds the person's revert mode holds: only a round's own set is put back.
        lease.focus = window;
        lease.revert = foundRevert;
        lease.fallback = foundRevert == RevertToPointerRoot                    ? PointerRoot
                         : foundRevert == RevertToParent && !ancestors.empty() ? ancestors.front()
                                                                               : None;
        lease.fallbackRevert = foundRevert == RevertToPointerRoot ? RevertToPointerRoot : RevertToNone;
    } else {
        lease.focus = found;
        lease.revert = foundRevert;
        lease.fallback = found;
        lease.fallbackRevert = foundRevert;
    }
    return lease;
}

void FocusGuard::ask() {
    Display* dpy = x.display();
    xcb_connection_t* connection = XGetXCBConnection(dpy);
    XSetInputFocus(dpy, window, RevertToNone, stamp);
    asked = xcb_get_input_focus(connection).sequence;
    askGrabbed(stamp + static_cast<std::uint32_t>(margin.count()));
}

void FocusGuard::askGrabbed(std::uint32_t now) {
    // The server's time is 32 bits of milliseconds, and wraps; 0 would stand for its time as it
    // handles the request, when the grab would take.
    std::uint32_t ahead = now + aheadOfServer;
    ahead = ahead == CurrentTime ? 1 : ahead;
    xcb_connection_t* connection = XGetXCBConnection(x.display());
    grabAsked =
        xcb_grab_keyboard(connection, 0, x.root(), ahead, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC).sequence;
    pointerAsked = xcb_grab_pointer(connection, 0, x.root(), 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                                    XCB_NONE, XCB_NONE, ahead)
                       .sequence;
}

FocusGuard::Grabs FocusGuard::heldAnswer() {
    xcb_connection_t* connection = XGetXCBConnection(x.display());
    const xcb_grab_keyboard_cookie_t keyboardCookie{*grabAsked};
    const xcb_grab_pointer_cookie_t pointerCookie{*pointerAsked};
    grabAsked.reset();
    pointerAsked.reset();
    xcb_grab_keyboard_reply_t* keyboard = xcb_grab_keyboard_reply(connection, keyboardCookie, nullptr);
    xcb_grab_pointer_reply_t* pointer = xcb_grab_pointer_reply(connection, pointerCookie, nullptr);
    auto held = [](std::uint8_t status) {
        return status == XCB_GRAB_STATUS_ALREADY_GRABBED || status == XCB_GRAB_STATUS_FROZEN;
    };
    Grabs grabs;
    // Where the server's clock ran a day past the text's time, a grab took: let go at once.
    if (keyboard) {
        grabs.keyboard = held(keyboard->status);
        if (keyboard->status == XCB_GRAB_STATUS_SUCCESS) {
            xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
        }
    }
    if (pointer) {
        grabs.pointer = held(pointer->status);
        if (pointer->status == XCB_GRAB_STATUS_SUCCESS) {
            xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
        }
    }
    if ((keyboard && keyboard->status == XCB_GRAB_STATUS_SUCCESS) ||
        (pointer && pointer->status == XCB_GRAB_STATUS_SUCCESS)) {
        XFlush(x.display());
    }
    std::free(keyboard);
    std::free(pointer);
    return grabs; // nothing held where the connection is gone
}

FocusGuard::Holder FocusGuard::holder() {
    hearArrived();
    if (grabInside && *grabInside) {
        return Holder::program;
    }
    return judged.value_or(Holder::unknown);
}

FocusGuard::Holder FocusGuard::judgeHolder(unsigned long client) {
    const KeyboardHolder::Popup popup = KeyboardHolder::highest(x, client);
    // A window switcher holds the keyboard while the person holds the modifier of its shortcut, and
    // may take a while to show: a grab that shows nothing with a modifier key held is one.
    XkbStateRec state{};
    const bool modifierHeld =
        XkbGetState(x.display(), XkbUseCoreKbd, &state) == Success && state.base_mods != 0;
    const bool outside = grabInside && !*grabInside;
    judged = popup == KeyboardHolder::Popup::program ||
                     (popup == KeyboardHolder::Popup::none && !outside && !modifierHeld)
                 ? Holder::program
                 : Holder::elsewhere;
    return *judged;
}

FocusGuard::Grabs FocusGuard::grabsNow() {
    if (x.lost()) {
        return {};
    }
    askGrabbed(begun() ? stamp + static_cast<std::uint32_t>(margin.count())
                       : static_cast<std::uint32_t>(x.serverTime()));
    return heldAnswer();
}

FocusGuard::Answer FocusGuard::answer() {
    Display* dpy = x.display();
    const xcb_get_input_focus_cookie_t cookie{*asked};
    asked.reset();
    // Errors of the requests before the questions are heard with a reply of Xlib's after them (the
    // look at the keyboard's state); where none came, with one of its own.
    if (static_cast<std::int32_t>(static_cast<unsigned>(XLastKnownRequestProcessed(dpy)) - *pointerAsked) <
        0) {
        XSync(dpy, False);
    }
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(XGetXCBConnection(dpy), cookie, nullptr);
    heldThen = heldAnswer();
    if (!reply) {
        return Answer::moved; // the connection is gone
    }
    const unsigned long focus = reply->focus;
    const int revert = reply->revert_to;
    std::free(reply);
    if (!heldThen.keyboard) {
        // What was heard or judged of a grab is past.
        grabInside.reset();
        judged.reset();
        ++grabsChanged;
    }
    if (focus == window && revert == RevertToNone) {
        took = true;
        roundOpen = true;
        return Answer::ours;
    }
    if (focus == None) {
        return Answer::gone;
    }
    if (focus == window) {
        foundRevert = perRound ? revert : foundRevert; // the person's, as the later set made it
        return Answer::late;
    }
    if (!took && focus == found && revert == foundRevert) {
        // The first set did not take: stamped before the focus last changed, or on a window gone.
        return viewable(dpy, window) ? Answer::late : Answer::gone;
    }
    return Answer::moved;
}

bool FocusGuard::expects(unsigned long focus) const {
    return focus == window || (!took && focus == found);
}

bool FocusGuard::follows(const XConnection::KeyRoute& route) const {
    return perRound || route.focus != window || route.pointerInside;
}

void FocusGuard::hear(const XEvent& event) {
    const auto at = std::find(chain.begin(), chain.end(), event.xany.window);
    if (!watched || at == chain.end()) {
        return;
    }
    // A grab that begins or ends, or the focus moved while one is held.
    if ((event.type == FocusIn || event.type == FocusOut) && event.xfocus.mode != NotifyNormal) {
        ++grabsChanged;
    }
    if ((event.type == UnmapNotify || event.type == DestroyNotify) && event.xany.window == own) {
        wasClosed = true;
        changed = true;
    }
    if (event.type == FocusOut && event.xany.window == top) {
        // Not a grab's, nor the focus moving inside it.
        const XFocusChangeEvent& change = event.xfocus;
        left = left || ((change.mode == NotifyNormal || change.mode == NotifyWhileGrabbed) &&
                        change.detail != NotifyInferior && change.detail != NotifyPointer);
    }
    // As a grab begins, the window with the focus is told that the keys leave it, its detail saying
    // whether for a window inside it; the grab's own window is told that they come to it. Where that
    // is the window, or an ancestor of it that is the program's own (a prompt that takes the keyboard
    // onto its top-level window), the keys still reach the program. As the grab ends, the window is
    // told they are back. Whatever was judged of a grab before is past then.
    if (event.type == FocusIn && event.xfocus.mode == NotifyGrab) {
        grabInside = at == chain.begin() || owned[static_cast<std::size_t>(at - chain.begin())];
        judged.reset();
    }
    if (event.xany.window != watched) {
        return;
    }
    if (event.type == FocusOut && event.xfocus.mode == NotifyGrab) {
        grabInside = event.xfocus.detail == NotifyInferior;
        judged.reset();
    } else if (event.type == FocusIn && event.xfocus.mode == NotifyUngrab) {
        grabInside.reset();
        judged.reset();
    }
    if (event.type == FocusOut) {
        // Not a grab's (the round asks about those), nor the focus moving inside the window.
        const XFocusChangeEvent& change = event.xfocus;
        changed = changed || ((change.mode == NotifyNormal || change.mode == NotifyWhileGrabbed) &&
                              change.detail != NotifyInferior && change.detail != NotifyPointer);
    } else if (event.type == LeaveNotify && !perRound) {
        const XCrossingEvent& crossing = event.xcrossing;
        changed = changed || (crossing.mode == NotifyNormal && crossing.detail != NotifyInferior);
    }
}

void FocusGuard::hearArrived() {
    if (!watched || x.lost()) {
        return;
    }
    Display* dpy = x.display();
    XPending(dpy);
    XEvent event;
    while (XCheckIfEvent(dpy, &event, aboutWindow, reinterpret_cast<XPointer>(&chain))) {
        hear(event);
    }
}

bool FocusGuard::stirred() {
    hearArrived();
    const bool was = changed;
    changed = false;
    return was;
}

void FocusGuard::unwatch() {
    if (watched && !x.lost()) {
        // A window gone meanwhile fails it, harmlessly.
        for (const unsigned long heard : chain) {
            XSelectInput(x.display(), heard, NoEventMask);
        }
    }
    chain.clear();
    owned.clear();
    watched = 0;
    top = 0;
    own = 0;
    changed = false;
}

void FocusGuard::passKey() {
    if (!roundOpen) {
        return;
    }
    const unsigned long serial = x.nextRequest();
    if (checks.empty()) {
        x.watchRequests(serial);
    }
    checks.push_back(serial);
    // Changes nothing: the same events of it heard as before.
    XSelectInput(x.display(), window, mask);
}

void FocusGuard::closeRound() {
    if (!roundOpen) {
        return;
    }
    roundOpen = false;
    // A window that has ended by now fails the set.
    const unsigned long serial = x.nextRequest();
    if (checks.empty()) {
        x.watchRequests(serial);
    }
    x.endWatchAfter(serial);
    watching = true;
    XSetInputFocus(x.display(), window, perRound ? foundRevert : RevertToNone, stamp);
}

bool FocusGuard::lived() {
    if (!watching) {
        return true;
    }
    watching = false;
    const std::optional<unsigned long> failed = x.watchedFailure();
    // The first key followed the round's question, which found the window there; each later one the
    // check after the key before it.
    std::size_t checked = 0;
    for (const unsigned long serial : checks) {
        checked += failed && serial < *failed ? 1 : 0;
    }
    reached = failed ? std::min(checked + 1, checks.size()) : checks.size();
    checks.clear();
    return !failed;
}

bool FocusGuard::restamp() {
    const std::uint32_t now =
        static_cast<std::uint32_t>(x.serverTime()) - static_cast<std::uint32_t>(margin.count());
    if (now == stamp || now == CurrentTime || static_cast<std::int32_t>(now - stamp) < 0) {
        return false;
    }
    stamp = now;
    return true;
}

void FocusGuard::fallBack() {
    if (!begun() || x.lost()) {
        return;
    }
    Display* dpy = x.display();
    // As the server would have had the window ended outside a round. Stamped as the text's sets: a
    // change since, the window manager's for the window's end, stays.
    if (!perRound) {
        XSetInputFocus(dpy, found, foundRevert, stamp);
    } else if (foundRevert == RevertToPointerRoot) {
        XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, stamp);
    } else if (foundRevert == RevertToParent) {
        for (const unsigned long at : ancestors) {
            if (viewable(dpy, at)) {
                XSetInputFocus(dpy, at, RevertToNone, stamp);
                break;
            }
        }
    }
    x.takeError();
    took = false;
}

void FocusGuard::finish() {
    unwatch();
    grabInside.reset();
    judged.reset();
    if (!begun() || x.lost()) {
        window = 0;
        return;
    }
    if (roundOpen) {
        closeRound();
    }
    if (!perRound && took) {
        putBack(x, *lease());
    } else {
        XFlush(x.display());
    }
    lived();
    window = 0;
}

void FocusGuard::putBack(XConnection& x, const HelperRecord::Focus& focus) {
    Display* dpy = x.display();
    {
        XConnection::Hold hold(x);
        Window now = None;
        int revert = 0;
        XGetInputFocus(dpy, &now, &revert);
        // Stamped as the text's sets were: where the focus changed since, whatever changed it stays.
        if (now == focus.window && revert == RevertToNone) {
            XSetInputFocus(dpy, focus.focus, focus.revert, focus.time);
        } else if (now == None && focus.fallback != None) {
            XSetInputFocus(dpy, focus.fallback, focus.fallbackRevert, focus.time);
        }
    }
    x.takeError(); // a window gone meanwhile
}

} // namespace vld
