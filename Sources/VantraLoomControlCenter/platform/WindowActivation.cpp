#include "platform/WindowActivation.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace vl {

namespace {

// The desktop index a window manager gives a window it shows on every desktop.
constexpr quint32 allDesktops = 0xFFFFFFFF;
// EWMH source indication of a request a client makes for itself.
constexpr quint32 fromApplication = 1;

struct Free {
    void operator()(void* reply) const { std::free(reply); }
};

xcb_connection_t* qtConnection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

template <size_t N>
std::array<xcb_atom_t, N> atoms(xcb_connection_t* connection, const std::array<const char*, N>& names) {
    std::array<xcb_intern_atom_cookie_t, N> cookies;
    for (size_t i = 0; i < N; ++i)
        cookies[i] = xcb_intern_atom(connection, 0, uint16_t(std::strlen(names[i])), names[i]);
    std::array<xcb_atom_t, N> found{};
    for (size_t i = 0; i < N; ++i) {
        const std::unique_ptr<xcb_intern_atom_reply_t, Free> reply(
            xcb_intern_atom_reply(connection, cookies[i], nullptr));
        found[i] = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    return found;
}

std::optional<quint32> cardinal(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
    const std::unique_ptr<xcb_get_property_reply_t, Free> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) < int(sizeof(quint32)))
        return std::nullopt;
    return *static_cast<const quint32*>(xcb_get_property_value(reply.get()));
}

xcb_window_t rootOf(xcb_connection_t* connection, xcb_window_t window) {
    const std::unique_ptr<xcb_query_tree_reply_t, Free> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    return tree ? tree->root : xcb_window_t(XCB_WINDOW_NONE);
}

void sendToRoot(xcb_connection_t* connection, xcb_window_t root, const xcb_client_message_event_t& message,
                uint32_t mask) {
    // xcb_send_event copies 32 bytes from the event it is given.
    std::array<char, 32> event{};
    static_assert(sizeof(xcb_client_message_event_t) == 32);
    std::memcpy(event.data(), &message, sizeof message);
    xcb_send_event(connection, 0, root, mask, event.data());
}

// A request about client window `window` to the window manager (an EWMH client message).
void askWindowManager(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window, xcb_atom_t type,
                      const std::array<quint32, 3>& data) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = type;
    std::copy(data.begin(), data.end(), message.data.data32);
    sendToRoot(connection, root, message,
               XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT);
    xcb_flush(connection);
}

// A client window of ours as the window manager knows it.
struct Managed {
    xcb_connection_t* connection;
    xcb_window_t root;
    xcb_window_t window;
    xcb_atom_t activeWindow;
};

// A window the user left on another desktop is unmapped by the window manager, so Qt holds its
// activation back until it is mapped again, which never happens on its own; and a window
// manager asked to activate a window on another desktop marks it as wanting attention rather
// than switching there. Asking the window manager to move it to the desktop the user sees maps
// it there, and Qt's activation then goes through. Nothing when the window manager does not say
// which desktop the window is on: it does not manage it (yet), or keeps no desktops.
std::optional<Managed> moveToCurrentDesktop(xcb_connection_t* connection, xcb_window_t window) {
    const auto [currentDesktop, windowDesktop, activeWindow] =
        atoms<3>(connection, {"_NET_CURRENT_DESKTOP", "_NET_WM_DESKTOP", "_NET_ACTIVE_WINDOW"});
    const xcb_window_t root = rootOf(connection, window);
    if (root == XCB_WINDOW_NONE || currentDesktop == XCB_ATOM_NONE || windowDesktop == XCB_ATOM_NONE)
        return std::nullopt;
    const std::optional<quint32> on = cardinal(connection, window, windowDesktop);
    if (!on)
        return std::nullopt;
    const std::optional<quint32> current = cardinal(connection, root, currentDesktop);
    if (current && *on != allDesktops && *on != *current)
        askWindowManager(connection, root, window, windowDesktop, {*current, fromApplication, 0});
    return Managed{connection, root, window, activeWindow};
}

// Qt stamps its own activation requests with the time of the last event it saw, which a window
// manager that prevents focus stealing may find older than the user's last input in another
// program; a request stamped with the time of the action that asked for the window goes through.
void requestActivation(const Managed& managed, quint32 userTime) {
    const QWindow* focused = QGuiApplication::focusWindow();
    askWindowManager(
        managed.connection, managed.root, managed.window, managed.activeWindow,
        {fromApplication, userTime, focused ? quint32(focused->winId()) : quint32(XCB_WINDOW_NONE)});
}

// A value of a start-up notification message, quoted when it holds what would end it.
QByteArray quoted(const QByteArray& value) {
    if (!value.contains(' ') && !value.contains('"') && !value.contains('\\'))
        return value;
    QByteArray result("\"");
    for (const char c : value) {
        if (c == '"' || c == '\\')
            result += '\\';
        result += c;
    }
    return result + '"';
}

} // namespace

void WindowActivation::bringForward(QWidget& window, quint32 userTime) {
    // A window not shown yet is mapped anew, and goes where the window manager puts new windows.
    // Moved first: un-minimising maps the window, which the window manager would do on the
    // desktop it is on.
    xcb_connection_t* connection = qtConnection();
    const std::optional<Managed> managed =
        connection && window.isVisible() && window.windowHandle()
            ? moveToCurrentDesktop(connection, window.windowHandle()->winId())
            : std::nullopt;
    if (window.isMinimized())
        window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    if (managed && userTime != 0 && managed->activeWindow != XCB_ATOM_NONE) {
        requestActivation(*managed, userTime);
        return;
    }
    window.activateWindow();
}

quint32 WindowActivation::startupTime(const QByteArray& startupId) {
    const qsizetype at = startupId.lastIndexOf("_TIME");
    if (at < 0)
        return 0;
    bool ok = false;
    const qulonglong time = startupId.mid(at + 5).toULongLong(&ok);
    return ok && time <= 0xFFFFFFFFull ? quint32(time) : 0;
}

void WindowActivation::completeStartup(const QByteArray& startupId) {
    xcb_connection_t* connection = qtConnection();
    // An identifier is one line of text; one that is not could not have come from a launcher.
    if (!connection || startupId.isEmpty() || startupId.size() > 4096 || startupId.contains('\0') ||
        startupId.contains('\n'))
        return;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    if (!screen)
        return;
    const auto [begin, more] = atoms<2>(connection, {"_NET_STARTUP_INFO_BEGIN", "_NET_STARTUP_INFO"});
    if (begin == XCB_ATOM_NONE || more == XCB_ATOM_NONE)
        return;
    // The messages name the window they come from, which must live until they are sent.
    const xcb_window_t sender = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, sender, screen->root, -100, -100, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    // The text goes in pieces of 20 bytes, the first marked as the beginning, ended by a zero byte.
    QByteArray text = "remove: ID=" + quoted(startupId);
    text += '\0';
    for (qsizetype at = 0; at < text.size(); at += 20) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 8;
        message.window = sender;
        message.type = at == 0 ? begin : more;
        const QByteArray piece = text.mid(at, 20);
        std::memcpy(message.data.data8, piece.constData(), size_t(piece.size()));
        sendToRoot(connection, screen->root, message, XCB_EVENT_MASK_PROPERTY_CHANGE);
    }
    xcb_destroy_window(connection, sender);
    xcb_flush(connection);
}

} // namespace vl
