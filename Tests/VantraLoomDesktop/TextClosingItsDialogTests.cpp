#include "InputFixture.h"
#include "RealProgram.h"
#include "TitledWindow.h"
#include "WindowManager.h"
#include "XConnection.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>

using vldtest::RealProgram;
using vldtest::WindowManager;

namespace {

// A program with a main window whose text field records what it reads, and a dialog in front of it
// with an entry that has the keyboard: a Return in the entry closes the dialog, the program writing
// what the entry held, and gives the main window the keys. Tk's entry is bound to Return, its binding
// destroying the dialog and forcing the focus onto the main text; GTK's entry gives the dialog its
// response as it is activated, and the dialog is destroyed once `run` returns it. (Not its default
// button's: GTK shows a button activated from the keyboard pressed for a quarter of a second before it
// responds, its entry taking the keys meanwhile.)
class DialogProgram {
public:
    enum Kind { tk, gtk };

    DialogProgram(Kind kind, const QString& display) {
        x = vld::XConnection::open(display.toLatin1().constData());
        if (!x || !folder.isValid()) {
            return;
        }
        const QString title = QStringLiteral("vl-dialog-%1").arg(reinterpret_cast<quintptr>(this));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", display);
        environment.insert("LANG", "C.UTF-8");
        environment.insert("LC_ALL", "C.UTF-8");
        environment.insert("NO_AT_BRIDGE", "1");
        process.setProcessEnvironment(environment);
        const QString script = folder.filePath(kind == tk ? "dialog.tcl" : "dialog.py");
        QFile source(script);
        if (!source.open(QIODevice::WriteOnly)) {
            return;
        }
        if (kind == tk) {
            // The dialog comes once the main window shows, so that a window manager gives it the focus
            // last; the entry's focus is forced onto it all the same.
            source.write(
                QStringLiteral("wm title . {main}\n"
                               "wm geometry . 500x300+20+20\n"
                               "text .t; pack .t -fill both -expand 1\n"
                               "set out [open {%1} w]; fconfigure $out -encoding utf-8\n"
                               "bind .t <Key> {+puts -nonewline $out %A; flush $out}\n"
                               "update\n"
                               "toplevel .d; wm title .d {%3}; wm geometry .d +100+100\n"
                               "entry .d.e -width 30; pack .d.e\n"
                               "bind .d.e <Return> {set f [open {%2} w]; fconfigure $f -encoding utf-8; "
                               "puts -nonewline $f [.d.e get]; close $f; destroy .d; focus -force .t}\n"
                               "update\n"
                               "focus -force .d.e\n")
                    .arg(folder.filePath("main"), folder.filePath("entry"), title)
                    .toUtf8());
            source.close();
            process.start("wish", {script});
        } else {
            source.write(QStringLiteral(
                             "import gi\n"
                             "gi.require_version('Gtk', '3.0')\n"
                             "from gi.repository import Gtk\n"
                             "main = Gtk.Window(title='main')\n"
                             "main.set_default_size(500, 300)\n"
                             "view = Gtk.TextView()\n"
                             "main.add(view)\n"
                             "def changed(buffer):\n"
                             "    with open('%1', 'w', encoding='utf-8') as out:\n"
                             "        out.write(buffer.get_text(buffer.get_start_iter(), "
                             "buffer.get_end_iter(), True))\n"
                             "view.get_buffer().connect('changed', changed)\n"
                             "main.show_all()\n"
                             "while Gtk.events_pending():\n"
                             "    Gtk.main_iteration()\n"
                             "dialog = Gtk.Dialog(title='%3', transient_for=main)\n"
                             "entry = Gtk.Entry()\n"
                             "entry.connect('activate', lambda entry: dialog.response(Gtk.ResponseType.OK))\n"
                             "dialog.get_content_area().add(entry)\n"
                             "dialog.show_all()\n"
                             "entry.grab_focus()\n"
                             "dialog.run()\n"
                             "with open('%2', 'w', encoding='utf-8') as out:\n"
                             "    out.write(entry.get_text())\n"
                             "dialog.destroy()\n"
                             "view.grab_focus()\n"
                             "main.present()\n"
                             "Gtk.main()\n")
                             .arg(folder.filePath("main"), folder.filePath("entry"), title)
                             .toUtf8());
            source.close();
            // The system's own Python, whose modules bind GTK.
            process.start("/usr/bin/python3", {script});
        }
        if (!process.waitForStarted(10000)) {
            return;
        }
        (void)QTest::qWaitFor(
            [&] {
                dialog = vldtest::findTitled(x->display(), x->root(), title.toUtf8(), 3);
                return dialog != 0 || process.state() == QProcess::NotRunning;
            },
            20000);
    }
    ~DialogProgram() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    bool ready() const { return dialog != 0; }
    unsigned long dialogWindow() const { return dialog; }
    qint64 processId() const { return process.processId(); }
    // Whether the keys go to the dialog now, and the program sits idle.
    bool dialogHasTheKeys() {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(x->display(), &focus, &revert);
        return focus > PointerRoot && x->within(focus, dialog) && vldtest::waitUntilAsleep(processId(), 2000);
    }
    // What the entry held as the dialog closed; nothing where it has not.
    std::optional<QString> entry() const { return read("entry"); }
    // What the main window's text read.
    QString mainText() const { return read("main").value_or(QString()).replace('\r', '\n'); }

private:
    std::optional<QString> read(const char* name) const {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        return QString::fromUtf8(file.readAll());
    }

    std::unique_ptr<vld::XConnection> x;
    QTemporaryDir folder;
    QProcess process;
    unsigned long dialog = 0;
};

struct TextClosingItsDialog : vldtest::InputFixture {
    std::unique_ptr<WindowManager> manager;

    void SetUp() override {
        vldtest::InputFixture::SetUp();
        // Nothing lies under the programs: a window manager may stack its windows beneath the
        // recorder's, which it does not manage.
        recorder.reset();
        manager = std::make_unique<WindowManager>(server.display());
        ASSERT_TRUE(manager->ready());
    }
};

} // namespace

// A text whose Return closes the dialog it began in, as a person's paste of a search term and more
// does: the dialog took what came before its Return, and the rest went nowhere, as the program closed
// the window it was typed into. The reply counts what the dialog got, the Return that closed it with
// it, and nothing reaches the main window the program gives the keys to then. Before the Return, keys
// lent for characters the keyboard lacks, or the keyboard's own keys alone.
TEST_F(TextClosingItsDialog, ATextStopsAtTheReturnThatClosesItsDialog) {
    QString rest;
    for (int at = 0; at < 3; ++at) {
        rest += QStringLiteral("rest of the text 在主窗口");
    }
    for (const QString& head : {QStringLiteral("query你好"), QStringLiteral("query")}) {
        const QString text = head + "\n" + rest;
        for (const DialogProgram::Kind kind : {DialogProgram::tk, DialogProgram::gtk}) {
            for (int run = 0; run < 2; ++run) {
                SCOPED_TRACE(testing::Message()
                             << head.toStdString() << ", " << (kind == DialogProgram::tk ? "Tk" : "GTK")
                             << ", run " << run);
                DialogProgram program(kind, server.display());
                ASSERT_TRUE(program.ready());
                ASSERT_TRUE(QTest::qWaitFor([&] { return program.dialogHasTheKeys(); }, 20000));
                const QJsonObject reply = call({{"op", "text"}, {"text", text}});
                EXPECT_TRUE(vldtest::stoppedShort(reply, text.size(), ".+", head.size() + 1))
                    << QJsonDocument(reply).toJson().toStdString();
                ASSERT_TRUE(QTest::qWaitFor([&] { return program.entry().has_value(); }, 10000));
                EXPECT_EQ(program.entry()->toStdString(), head.toStdString());
                ASSERT_TRUE(vldtest::waitUntilAsleep(program.processId()));
                EXPECT_EQ(program.mainText().toStdString(), "") << "keys of the text reached the main window";
            }
        }
    }
}

// A password prompt (pinentry) that holds the keyboard, and closes on the Return after the password,
// the text going on beyond it: the reply counts what the prompt returned, and its Return.
TEST_F(TextClosingItsDialog, ATextStopsAtTheReturnThatClosesAPasswordPrompt) {
    const QString password = QStringLiteral("correct-horse-battery-staple");
    const QString text = password + "\nand more typed after the password";
    std::unique_ptr<vld::XConnection> x = vld::XConnection::open(server.display().toLatin1().constData());
    ASSERT_TRUE(x);
    // Asked by a grab stamped a day ahead of the server's time, which the server turns down before it
    // would take.
    auto keyboardHeld = [&] {
        const auto later = static_cast<std::uint32_t>(x->serverTime()) + 24u * 60 * 60 * 1000;
        return XGrabKeyboard(x->display(), x->root(), False, GrabModeAsync, GrabModeAsync, later) ==
               AlreadyGrabbed;
    };
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        QProcess prompt;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", server.display());
        environment.insert("NO_AT_BRIDGE", "1");
        prompt.setProcessEnvironment(environment);
        prompt.start("pinentry-gtk-2", QStringList{});
        ASSERT_TRUE(prompt.waitForStarted(10000));
        prompt.write("GETPIN\n");
        ASSERT_TRUE(QTest::qWaitFor([&] { return keyboardHeld(); }, 30000)) << "the prompt did not show";
        ASSERT_TRUE(vldtest::waitUntilAsleep(prompt.processId()));
        const QJsonObject reply = call({{"op", "text"}, {"text", text}});
        EXPECT_TRUE(vldtest::stoppedShort(reply, text.size(), ".+", password.size() + 1))
            << QJsonDocument(reply).toJson().toStdString();
        QByteArray answer;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                answer += prompt.readAllStandardOutput();
                return answer.contains("\nD ") || answer.contains("\nERR");
            },
            10000));
        const qsizetype at = answer.indexOf("\nD ") + 3;
        EXPECT_EQ(answer.mid(at, answer.indexOf('\n', at) - at).toStdString(), password.toStdString());
        prompt.write("BYE\n");
        prompt.closeWriteChannel();
        if (!prompt.waitForFinished(10000)) {
            prompt.kill();
            prompt.waitForFinished(10000);
        }
    }
}

// The other side: a text of many lines into a program's text field that stays, each Return read before
// the keys after it go, goes in whole, characters the keyboard lacks and all.
TEST_F(TextClosingItsDialog, ATextOfManyLinesGoesWholeIntoAWindowThatStays) {
    RealProgram program(RealProgram::tk, server.display());
    ASSERT_TRUE(program.ready());
    std::unique_ptr<vld::XConnection> x = vld::XConnection::open(server.display().toLatin1().constData());
    ASSERT_TRUE(x);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            Window focus = None;
            int revert = 0;
            XGetInputFocus(x->display(), &focus, &revert);
            return focus > PointerRoot && x->within(focus, program.windowId());
        },
        20000));
    QString text;
    for (int line = 0; line < 40; ++line) {
        text += QStringLiteral("line %1 第%2行\n").arg(line).arg(QChar(0x4E00 + line));
    }
    vldtest::expectTypedAndRead(call({{"op", "text"}, {"text", text}}), text,
                                [&](int timeoutMs) { return program.take(text.size(), timeoutMs); });
}
