#pragma once

#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

#include <optional>

struct _XDisplay;

namespace vltest {

// The test's own view of the X display another program draws on: where a window with a given title
// is and whether it holds the keyboard focus. Tests that click and type into a started program wait
// on these instead of guessing where its windows are; tests of real windows press keys with it.
// Windows of other programs may close at any moment: one that is gone by the time it is read
// counts as not there, it never ends the test.
class X11Windows {
public:
    // `display` empty: the DISPLAY of the test environment.
    explicit X11Windows(const QString& display = {});
    ~X11Windows();
    X11Windows(const X11Windows&) = delete;
    X11Windows& operator=(const X11Windows&) = delete;

    bool isOpen() const { return m_display != nullptr; }
    QRect screen() const;

    // The root-relative rectangle of a viewable window whose title starts with `title`.
    std::optional<QRect> window(const QString& title) const;
    // Whether the keyboard focus is in that window (on it or on a window inside it).
    bool hasFocus(const QString& title) const;
    // The title of the window with this X id; nothing when there is no such window (any more).
    std::optional<QString> title(unsigned long window) const;

    // Presses and releases the key of `keysym` (an X keysym, XK_Down for example) on the display's
    // keyboard through XTest, as the user's keyboard does: it reaches the window with the input
    // focus. False when the display or XTest is not there.
    bool pressKey(unsigned long keysym) const;
    // Presses the keys of `keysyms` in order and releases them in reverse: a combination such as
    // Ctrl+Shift+N, with the modifiers first.
    bool pressKeys(const QList<unsigned long>& keysyms) const;
    // Asks the window manager to activate the client window with this X id, as a taskbar does.
    void activate(unsigned long window) const;

    // The window manager's view (EWMH properties of the root window): whether one manages the
    // display, the client window it holds active (0: none), and its client windows from the
    // bottom of the stack to the top.
    bool hasWindowManager() const;
    // Whether the window manager has answered a request of this connection's (the frame it would
    // give a window of ours that is never shown); each call that finds no answer asks again.
    bool windowManagerAnswers() const;
    unsigned long activeWindow() const;
    QList<unsigned long> stackingOrder() const;
    // The desktops (workspaces) the window manager keeps: the one shown, and the one a client
    // window is on (nothing when it does not say; 0xFFFFFFFF: every desktop).
    std::optional<unsigned long> currentDesktop() const;
    std::optional<unsigned long> desktopOf(unsigned long window) const;
    // Asks the window manager to show desktop `desktop`, as a pager or the user's key does.
    void switchToDesktop(unsigned long desktop) const;
    // Asks the window manager to put the client window on desktop `desktop`, as a taskbar does.
    void moveToDesktop(unsigned long window, unsigned long desktop) const;
    // The window that the client window `window` names as its transient parent (WM_TRANSIENT_FOR),
    // which the window manager keeps it above; 0 when it names none.
    unsigned long transientFor(unsigned long window) const;

    // What the display shows in `rect` (root coordinates), as the user sees it.
    QImage grab(const QRect& rect) const;

    // Waits until such a window is viewable (and, with `focused`, holds the focus).
    std::optional<QRect> waitForWindow(const QString& title, int timeoutMs, bool focused = false) const;

private:
    // The window ids in the property `name` of the root window.
    QList<unsigned long> rootWindows(const char* name) const;
    std::optional<unsigned long> cardinal(unsigned long window, const char* name) const;
    void sendToRoot(unsigned long window, const char* type, const QList<long>& data) const;
    unsigned long find(unsigned long parent, const QString& title, int depth) const;

    ::_XDisplay* m_display = nullptr;
    // The window that asks the window manager for its frame; made on the first request.
    mutable unsigned long m_asking = 0;
};

} // namespace vltest
