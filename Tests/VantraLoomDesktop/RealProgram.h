#pragma once

#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <csignal>
#include <memory>
#include <optional>

namespace vld {
class XConnection;
}

namespace vldtest {

// A real X program that takes no pings, started on a display and given the keyboard focus: xterm or
// st running `cat` into a file, or a Tk text that writes each character it reads to one. What
// reaches the file is what the program made of the keys it read. xedit edits the file instead, and
// writes it only when saved (Ctrl+X, Ctrl+S), in Latin-1: it never sets its locale, and reads no
// character beyond Latin-1.
class RealProgram {
public:
    enum Kind { xterm, st, tk, xedit };
    // What the program does besides reading keys, and how it reaches the display.
    struct Options {
        // xterm, st: shell commands run before `cat` takes over, each ended by ";" or "&". Tk: script
        // run before the text takes the focus.
        QString before;
        // Tk: script run on each key, once its character is written.
        QString onKey;
        // The display it connects to, where not the one it is looked for on (a relay to it).
        QString connectTo;
        // xterm, st: arguments of their own, before the command they run (a scroll bar, say).
        QStringList arguments;
        // xterm, st: the window of another program it is put inside (-into, -w), rather than a
        // top-level window of its own.
        std::optional<unsigned long> into;
        // Tk: a frame of 600 by 400 above a small text, for another program's window to be put
        // inside (`frame()`).
        bool frame = false;
        // Variables of its environment ("NAME=value"), besides the display and a UTF-8 locale: how
        // Xlib reads the keyboard, say (XKB_DISABLE=1 leaves it to the core keymap).
        QStringList environment;
        // Given the keyboard focus as soon as it reads; else only once `focus()` is called, as a
        // person clicks into a window a while after it shows.
        bool focused = true;
    };

    RealProgram(Kind kind, const QString& display, const Options& options);
    RealProgram(Kind kind, const QString& display);
    ~RealProgram();

    static const char* name(Kind kind);
    // Its window is there, and has the keyboard focus where it was to have it at once.
    bool ready() const { return window != 0; }
    // Its top-level window.
    unsigned long windowId() const { return window; }
    // Where its top-level window lies on the screen.
    QRect place() const;
    // The window of its frame, where asked for one.
    unsigned long frame() const { return frameWindow; }
    // Ends the process by `signal` and waits until the server has destroyed its windows; true once
    // they are gone.
    bool close(int signal = SIGKILL);
    // Ends the process by `signal` and waits for it to end, not for the server, which may be held by
    // another client: the server handles the end of its connection as it will.
    void end(int signal = SIGKILL);
    // Gives its window the keyboard focus, as clicking into it does.
    void focus();
    // Waits until it sits idle for a while, as the kernel shows it: every thread asleep, and nothing
    // unread on its connections to the server.
    void waitUntilIdle();
    // Stops the process once it sits idle, and continues it, as a debugger or a loaded machine may.
    void pause();
    void resume();
    // Stops the process at once, whatever it is doing.
    void halt();
    // Waits until the program has made `count` characters of what it read (at most `timeoutMs`), and
    // returns all of them, a line break as "\n".
    QString take(qsizetype count, int timeoutMs = 30000);
    // How many characters it has made of what it read that `take` has not returned yet.
    qsizetype made() const { return read().size() - taken; }
    // xedit: saves what it has, as a person does with Ctrl+X, Ctrl+S; its file then holds what it read.
    void save();

private:
    QString read() const;

    std::unique_ptr<vld::XConnection> x;
    QProcess process;
    QTemporaryDir folder;
    QString display;
    QString file;
    unsigned long window = 0;
    unsigned long frameWindow = 0;
    bool latin1 = false; // the file's encoding, where not UTF-8
    qsizetype taken = 0;
};

// tabbed, which holds other programs' windows inside its own as tabs, on a display for as long as it
// lives, or until `end`.
class Tabbed {
public:
    explicit Tabbed(const QString& display);
    ~Tabbed();
    Tabbed(const Tabbed&) = delete;
    Tabbed& operator=(const Tabbed&) = delete;
    // The window programs are put inside (RealProgram::Options::into); 0 where it did not start.
    unsigned long frame() const { return window; }
    void end();

private:
    QProcess process;
    unsigned long window = 0;
};

// Waits until every thread of the process `pid` has slept a while, as the kernel shows it: a server
// that has handled all it was sent.
bool waitUntilAsleep(qint64 pid, int timeoutMs = 10000);

} // namespace vldtest
