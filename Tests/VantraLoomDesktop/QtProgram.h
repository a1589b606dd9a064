#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace vldtest {

// A real Qt Widgets window on a display, run as a child process of the test executable: a line edit
// that writes what it holds to a file at each change. Where asked, it completes what is typed from a
// list of words (Qt's completion list: a popup that holds the keyboard while it shows), opens a menu
// on F10 (an item picked writes "<menu>" into the field), or opens a dialog with a field of its own a
// while after the first character reached its field.
class QtProgram {
public:
    struct Options {
        QStringList words;
        int dialogAfterMs = -1; // no dialog where negative
    };

    QtProgram(const QString& display, const Options& options);
    ~QtProgram();
    QtProgram(const QtProgram&) = delete;
    QtProgram& operator=(const QtProgram&) = delete;

    // Its window shows, and its field has the program's own focus.
    bool ready() const { return window != 0; }
    unsigned long windowId() const { return window; }
    // What its field holds, and its dialog's field, as last written.
    QString field() const;
    QString dialogField() const;
    // Waits until the field holds `text`; true once it does.
    bool fieldHolds(const QString& text, int timeoutMs = 30000) const;
    // Whether its completion list, its menu or its dialog has shown since it started.
    bool listShown() const;
    bool menuShown() const;
    bool dialogShown() const;
    // Waits until it sits idle for a while, as the kernel shows it: what it read, it has handled.
    void waitUntilIdle() const;

    // In the child process: shows the window as the environment asks, and serves it until its input
    // ends.
    static void serve();
    static const char* role;

private:
    QString read(const QString& name) const;

    QProcess process;
    QTemporaryDir folder;
    unsigned long window = 0;
};

} // namespace vldtest
