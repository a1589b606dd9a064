#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace vldtest {

// A real X program that takes no pings, started on a display and given the keyboard focus: xterm or
// st running `cat` into a file, or a Tk text that writes each character it reads to one. What
// reaches the file is what the program made of the keys it read.
class RealProgram {
public:
    enum Kind { xterm, st, tk };

    RealProgram(Kind kind, const QString& display);
    ~RealProgram();

    static const char* name(Kind kind);
    // Its window is there and has the keyboard focus.
    bool ready() const { return window != 0; }
    // Gives its window the keyboard focus, as clicking into it does.
    void focus();
    // Stops the process once it sits idle, and continues it, as a debugger or a loaded machine may.
    void pause();
    void resume();
    // Waits until the program has made `count` characters of what it read (at most `timeoutMs`), and
    // returns all of them, a line break as "\n".
    QString take(qsizetype count, int timeoutMs = 30000);

private:
    QString read() const;

    QProcess process;
    QTemporaryDir folder;
    QString display;
    QString file;
    unsigned long window = 0;
    qsizetype taken = 0;
};

} // namespace vldtest
