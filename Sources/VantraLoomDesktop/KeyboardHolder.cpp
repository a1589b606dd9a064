#include "KeyboardHolder.h"

#include "XConnection.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

namespace vld {
namespace {

// Frees what XCB gave, reply or error.
template <typename T> struct Freed {
    T* pointer = nullptr;
    ~Freed() { std::free(pointer); }
    T* operator->() const { return pointer; }
    explicit operator bool() const { return pointer != nullptr; }
};

// Whether `popup` is marked as standing for a window (transient for it) that shows.
bool standsForAShownWindow(Display* dpy, unsigned long popup) {
    Window owner = None;
    if (!XGetTransientForHint(dpy, popup, &owner) || owner == None) {
        return false;
    }
    XWindowAttributes attributes{};
    return XGetWindowAttributes(dpy, owner, &attributes) && attributes.map_state == IsViewable;
}

} // namespace

std::vector<KeyboardHolder::Shown> KeyboardHolder::shown(XConnection& x) {
    if (x.lost()) {
        return {};
    }
    Display* dpy = x.display();
    xcb_connection_t* connection = XGetXCBConnection(dpy);
    const xcb_window_t root = static_cast<xcb_window_t>(x.root());
    xcb_generic_error_t* error = nullptr;
    const Freed<xcb_query_tree_reply_t> tree{
        xcb_query_tree_reply(connection, xcb_query_tree(connection, root), &error)};
    std::free(error);
    if (!tree) {
        return {};
    }
    // The children of the root, lowest first: each one's attributes asked at once, the answers read
    // after.
    const xcb_window_t* children = xcb_query_tree_children(tree.pointer);
    const int count = xcb_query_tree_children_length(tree.pointer);
    std::vector<xcb_get_window_attributes_cookie_t> asked;
    asked.reserve(static_cast<std::size_t>(count));
    for (int at = 0; at < count; ++at) {
        asked.push_back(xcb_get_window_attributes(connection, children[at]));
    }
    std::vector<xcb_window_t> popups; // highest first
    for (int at = count - 1; at >= 0; --at) {
        error = nullptr;
        const Freed<xcb_get_window_attributes_reply_t> attributes{
            xcb_get_window_attributes_reply(connection, asked[static_cast<std::size_t>(at)], &error)};
        std::free(error); // gone meanwhile
        if (attributes && attributes->override_redirect && attributes->map_state == XCB_MAP_STATE_VIEWABLE) {
            popups.push_back(children[at]);
        }
    }
    if (popups.empty()) {
        return {};
    }
    const int width = DisplayWidth(dpy, DefaultScreen(dpy));
    const int height = DisplayHeight(dpy, DefaultScreen(dpy));
    auto atom = [dpy](const char* name) { return static_cast<xcb_atom_t>(XInternAtom(dpy, name, False)); };
    const xcb_atom_t typeProperty = atom("_NET_WM_WINDOW_TYPE");
    const xcb_atom_t takesNothing[] = {atom("_NET_WM_WINDOW_TYPE_TOOLTIP"),
                                       atom("_NET_WM_WINDOW_TYPE_NOTIFICATION"),
                                       atom("_NET_WM_WINDOW_TYPE_DND")};
    const xcb_atom_t menus[] = {atom("_NET_WM_WINDOW_TYPE_POPUP_MENU"),
                                atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"), atom("_NET_WM_WINDOW_TYPE_MENU"),
                                atom("_NET_WM_WINDOW_TYPE_COMBO")};
    struct Questions {
        xcb_get_geometry_cookie_t geometry;
        xcb_get_property_cookie_t type;
    };
    std::vector<Questions> questions;
    questions.reserve(popups.size());
    for (const xcb_window_t popup : popups) {
        questions.push_back({xcb_get_geometry(connection, popup),
                             xcb_get_property(connection, 0, popup, typeProperty, XCB_ATOM_ATOM, 0, 16)});
    }
    std::vector<Shown> found;
    for (std::size_t at = 0; at < popups.size(); ++at) {
        // Every answer is read.
        error = nullptr;
        const Freed<xcb_get_geometry_reply_t> geometry{
            xcb_get_geometry_reply(connection, questions[at].geometry, &error)};
        std::free(error);
        error = nullptr;
        const Freed<xcb_get_property_reply_t> type{
            xcb_get_property_reply(connection, questions[at].type, &error)};
        std::free(error);
        if (!geometry) {
            continue;
        }
        const int border = 2 * geometry->border_width;
        const bool shows = geometry->x < width && geometry->y < height &&
                           geometry->x + geometry->width + border > 0 &&
                           geometry->y + geometry->height + border > 0;
        if (!shows) {
            continue;
        }
        std::vector<xcb_atom_t> types;
        if (type && type->format == 32) {
            const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(type.pointer));
            types.assign(values, values + xcb_get_property_value_length(type.pointer) / 4);
        }
        auto isAny = [&](const auto& list) {
            return std::any_of(types.begin(), types.end(), [&](xcb_atom_t kind) {
                return std::find(std::begin(list), std::end(list), kind) != std::end(list);
            });
        };
        if (!isAny(takesNothing)) {
            found.push_back({popups[at], isAny(menus)});
        }
    }
    return found;
}

bool KeyboardHolder::isMenu(XConnection& x, const Shown& popup) {
    // A popup that a toolkit does not mark (Qt marks neither its menus nor its completion lists)
    // stands, as a menu of a window does, for the window it was opened from: it is that window's
    // menu. One that stands for no window shown (a completion list stands for the whole program) is
    // the program's own.
    return popup.markedMenu || standsForAShownWindow(x.display(), popup.window);
}

KeyboardHolder::Popup KeyboardHolder::highest(XConnection& x, unsigned long client) {
    const std::vector<Shown> popups = shown(x);
    if (popups.empty()) {
        return Popup::none;
    }
    if (x.clientOf(popups.front().window) != client) {
        return Popup::another;
    }
    return isMenu(x, popups.front()) ? Popup::programsMenu : Popup::program;
}

KeyboardHolder::Popup KeyboardHolder::highestOwn(XConnection& x, unsigned long client, unsigned long* window) {
    for (const Shown& popup : shown(x)) {
        if (x.clientOf(popup.window) == client) {
            if (window) {
                *window = popup.window;
            }
            return isMenu(x, popup) ? Popup::programsMenu : Popup::program;
        }
    }
    return Popup::none;
}

} // namespace vld
