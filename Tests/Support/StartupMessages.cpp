#include "Support/StartupMessages.h"

#include <X11/Xlib.h>

namespace vltest {

StartupMessages::StartupMessages() {
    m_display = XOpenDisplay(nullptr);
    if (!m_display) {
        return;
    }
    m_begin = XInternAtom(m_display, "_NET_STARTUP_INFO_BEGIN", False);
    m_more = XInternAtom(m_display, "_NET_STARTUP_INFO", False);
    // The messages go to the root window for whoever listens to its property changes.
    XSelectInput(m_display, DefaultRootWindow(m_display), PropertyChangeMask);
    XSync(m_display, False);
}

StartupMessages::~StartupMessages() {
    if (m_display) {
        XCloseDisplay(m_display);
    }
}

QList<QByteArray> StartupMessages::received() {
    if (!m_display) {
        return {};
    }
    XSync(m_display, False);
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.type != ClientMessage || event.xclient.format != 8 ||
            (event.xclient.message_type != m_begin && event.xclient.message_type != m_more)) {
            continue;
        }
        const unsigned long from = event.xclient.window;
        if (event.xclient.message_type == m_begin) {
            m_partial[from].clear();
        } else if (!m_partial.contains(from)) {
            continue;
        }
        const QByteArray piece(event.xclient.data.b, 20);
        const qsizetype end = piece.indexOf('\0');
        m_partial[from] += end < 0 ? piece : piece.left(end);
        if (end >= 0) {
            m_complete << m_partial.take(from);
        }
    }
    return m_complete;
}

} // namespace vltest
