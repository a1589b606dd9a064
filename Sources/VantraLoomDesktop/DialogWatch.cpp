#include "DialogWatch.h"

#include "XConnection.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace vld {
namespace {

// Whether `event` tells of a change among the root's children (`root`, as the pointer).
Bool aboutRootsChildren(Display*, XEvent* event, XPointer root) {
    const int type = event->type;
    return (type == CreateNotify || type == DestroyNotify || type == UnmapNotify || type == MapNotify ||
            type == ReparentNotify || type == ConfigureNotify || type == GravityNotify ||
            type == CirculateNotify) &&
           event->xany.window == *reinterpret_cast<const unsigned long*>(root);
}

} // namespace

DialogWatch::DialogWatch(XConnection& x) : x(x) {}

DialogWatch::~DialogWatch() {
    end();
}

void DialogWatch::begin(unsigned long window, unsigned long topLevel) {
    end();
    if (x.lost()) {
        return;
    }
    Display* dpy = x.display();
    idMask = xcb_get_setup(XGetXCBConnection(dpy))->resource_id_mask;
    client = window & ~idMask;
    top = topLevel;
    seen = false;
    changed = 0;
    hearing = true;
    // Nothing else of this connection's hears of the root's children.
    XSelectInput(dpy, x.root(), SubstructureNotifyMask);
}

void DialogWatch::end() {
    if (!hearing) {
        return;
    }
    hearing = false;
    if (!x.lost()) {
        Display* dpy = x.display();
        XSelectInput(dpy, x.root(), NoEventMask);
        // What has come of it goes; what is still on its way, the next reading of the queue drops.
        XEvent event;
        unsigned long root = x.root();
        while (XCheckIfEvent(dpy, &event, aboutRootsChildren, reinterpret_cast<XPointer>(&root))) {
        }
    }
}

void DialogWatch::hear(const XEvent& event) {
    if (!hearing || event.xany.window != x.root()) {
        return;
    }
    if (const int type = event.type; type == MapNotify || type == UnmapNotify || type == ConfigureNotify ||
                                     type == DestroyNotify || type == ReparentNotify ||
                                     type == CirculateNotify) {
        ++changed;
    }
    unsigned long window = 0;
    if (event.type == ReparentNotify && event.xreparent.parent != x.root() &&
        !event.xreparent.override_redirect && (event.xreparent.parent & ~idMask) != client) {
        // Taken on by the manager, into its frame. A program that puts a window of its own into
        // another of its own (Tk, into the wrapper it makes for each top-level) shows nothing yet.
        window = event.xreparent.window;
    } else if (event.type == MapNotify && !event.xmap.override_redirect) {
        window = event.xmap.window; // with no manager that frames it
    }
    seen = seen || (window != 0 && window != top && (window & ~idMask) == client);
}

bool DialogWatch::shown() {
    if (!hearing || x.lost()) {
        return seen;
    }
    Display* dpy = x.display();
    XPending(dpy);
    XEvent event;
    unsigned long root = x.root();
    while (XCheckIfEvent(dpy, &event, aboutRootsChildren, reinterpret_cast<XPointer>(&root))) {
        hear(event);
    }
    return seen;
}

std::uint64_t DialogWatch::changes() {
    shown();
    return changed;
}

} // namespace vld
