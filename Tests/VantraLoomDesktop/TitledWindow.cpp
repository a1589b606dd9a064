#include "TitledWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vldtest {

unsigned long findTitled(Display* dpy, unsigned long parent, const QByteArray& title, int depth) {
    Window root = None, up = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, parent, &root, &up, &children, &count)) {
        return None;
    }
    Window found = None;
    for (unsigned i = 0; i < count && !found; ++i) {
        // st names its window in UTF-8, which XFetchName does not return; the title is ASCII.
        XTextProperty name{};
        if (XGetWMName(dpy, children[i], &name) && name.value) {
            if (title ==
                QByteArray(reinterpret_cast<const char*>(name.value), static_cast<int>(name.nitems))) {
                XWindowAttributes attributes{};
                if (XGetWindowAttributes(dpy, children[i], &attributes) &&
                    attributes.map_state == IsViewable) {
                    found = children[i];
                }
            }
            XFree(name.value);
        }
        if (!found && depth > 0) {
            found = findTitled(dpy, children[i], title, depth - 1);
        }
    }
    if (children) {
        XFree(children);
    }
    return found;
}

} // namespace vldtest
