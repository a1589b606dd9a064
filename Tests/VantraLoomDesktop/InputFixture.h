#pragma once

#include "HelperRecord.h"
#include "InputRecorder.h"
#include "RealProgram.h"
#include "Support/HelperProcess.h"
#include "XvfbServer.h"

#include <QChar>
#include <QJsonObject>
#include <QRect>
#include <QString>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

struct _XDisplay;
union _XkbEvent;

namespace vld {
class XConnection;
}

namespace vldtest {

std::vector<InputRecorder::Event> only(const std::vector<InputRecorder::Event>& events,
                                       std::initializer_list<InputRecorder::Event::Kind> kinds);
// What the key presses among `events` typed; Return as a line break.
QString typed(const std::vector<InputRecorder::Event>& events);
// Every symbol of every key of the display's keymap, key after key.
std::vector<unsigned long> keymap(const QString& display, int* perKeycode = nullptr);
// The keymap as `keymap` gives it, and last the number of groups the keyboard has: what a layout
// switch steps through.
std::vector<unsigned long> keyboard(const QString& display);
// Whether the display's keyboard is as `keyboard` gave it before (`asFound`); where not, which keys
// differ and what the helpers' records on the display list.
::testing::AssertionResult keyboardAsFound(const QString& display, const std::vector<unsigned long>& asFound);
// Whether a key of the display's keymap carries `keysym`.
bool keymapHas(const QString& display, unsigned long keysym);
// How many keys of the display's keymap carry no symbol at all, but for the lowest, which the helpers
// keep without any to ask where keys go: the spare keys a text can borrow.
int spareKeys(const QString& display);
// The spare key the helpers never lend: pressed, it types nothing, and the server tells who got it.
unsigned askingKey(const QString& display);
// How many different characters the spare keys carry at once, in one change of the keymap: one on
// each of the two levels of each of the four groups of every spare key.
int carried(const QString& display);
// The keys the running helpers on the display list in their records as lent.
std::vector<vld::HelperRecord::Key> keysLentByRunningHelpers(const QString& display);
// Waits until the display takes at most `stillRunning` helpers for running. A killed helper's last
// requests, and the end of its connection, may reach the display well after it ended: until then
// every other helper takes it for running, and leaves what it lent and held alone.
bool endSeen(const QString& display, std::size_t stillRunning = 0);
// Whether a running helper waits for a sign that a program read a key it lent.
bool helpersWaitForReaders(const QString& display);
// Stops `helper` (SIGSTOP) where it holds the server not, so that every other client of the display
// goes on: where a round trip of another client goes unanswered a while, it was stopped inside one of
// its brief holds, and goes on and is stopped again. False where it could not be stopped so.
bool stopOutsideHolds(HelperProcess& helper, const QString& display);
// The descriptors of the sockets the process `pid` has open.
std::vector<int> socketsOf(qint64 pid);
// The bytes of all the properties of the display's root window, whoever wrote them.
long rootPropertyBytes(const QString& display);
// `count` different Han characters, none of them on a keyboard.
QString han(int count, char16_t first = 0x4E00);
// `count` Latin-1 letters the keyboard lacks, À, Á, Â...: xedit reads no Han.
QString latin1Letters(int count);

// Whether a program read exactly the text `sent`; where not, how many characters it read wrong and
// where the first is.
::testing::AssertionResult readsAs(const QString& read, const QString& sent);
// How many characters a text typed before it stopped, where its reply says so ("<reason>: typed N of
// `length` characters", the reason matching the pattern `reason`); nothing where the reply is no such
// stop.
std::optional<qsizetype> typedBeforeStop(const QJsonObject& reply, qsizetype length,
                                         const QString& reason = QStringLiteral(".+"));
// Expects the reply to a text to say it stopped short for `reason`, and how many of its `length`
// characters it typed: `typed` of them where given.
::testing::AssertionResult stoppedShort(const QJsonObject& reply, qsizetype length,
                                        const QString& reason = QStringLiteral(".+"),
                                        std::optional<qsizetype> typed = std::nullopt);
// Everything `program` reads up to `last`, which was typed after whatever else may reach it.
QString readThrough(RealProgram& program, const QString& last);
// Expects the reply to a text to say it was typed, and the program to read exactly the text: `read`
// gives what it read, waiting at most the milliseconds it is given (a short while where the reply
// says the text was not all typed, as the program has less to read then).
void expectTypedAndRead(const QJsonObject& reply, const QString& text,
                        const std::function<QString(int timeoutMs)>& read);

// Events of the keyboard extension a program hears over a while: those `counts` takes for a change.
class XkbChanges {
public:
    // `select` asks for the events over the connection it is given.
    XkbChanges(const QString& display, const std::function<void(_XDisplay*)>& select,
               std::function<bool(const _XkbEvent&)> counts);
    ~XkbChanges();
    bool ready() const { return listening; }
    // The changes since it began to listen.
    int count();
    // The changes heard before the last key the server received since: a text's own, where what the
    // helper does once the text is read (keys given back) comes after its last key. The server tells
    // both in the order it made them.
    int beforeLastKey();

private:
    void hear();

    std::unique_ptr<vld::XConnection> x;
    std::function<bool(const _XkbEvent&)> counts;
    int xkbEvent = 0;
    int xiOpcode = -1;
    bool listening = false;
    int changes = 0;
    int atLastKey = 0;
};

// Changes of the keyboard's symbols over a while, as a program hears of them.
class KeymapChanges : public XkbChanges {
public:
    explicit KeymapChanges(const QString& display);

private:
    KeymapChanges(const QString& display, const std::shared_ptr<int>& core);
};

// A plain window kept above all others, as a small window kept on top (a video, a note, a clock) is:
// what lies under it does not show, and a program draws nothing there.
class Cover {
public:
    explicit Cover(const QString& display);
    ~Cover();
    Cover(const Cover&) = delete;
    Cover& operator=(const Cover&) = delete;
    // Lies over `rect` of the screen; the server has it there once this returns.
    void lieOver(const QRect& rect);
    // Shows nothing any more.
    void remove();

private:
    std::unique_ptr<vld::XConnection> x;
    unsigned long window = 0;
};

// The symbol a spare key takes for a character of the Unicode range.
inline unsigned long unicodeSymbol(QChar character) {
    return 0x01000000 + character.unicode();
}

// A private display with a window that records its input and has the keyboard focus, and a helper
// on it.
struct InputFixture : ::testing::Test {
    static constexpr int width = 800, height = 600;

    XvfbServer server{width, height};
    std::unique_ptr<InputRecorder> recorder;
    std::unique_ptr<HelperProcess> helper;
    std::vector<unsigned long> keymapAsFound;

    void SetUp() override {
        ASSERT_TRUE(server.started());
        recorder = std::make_unique<InputRecorder>(server.display());
        ASSERT_TRUE(recorder->ready());
        keymapAsFound = keyboard(server.display());
        helper = std::make_unique<HelperProcess>(server.display());
    }
    // Whatever it typed, the helper leaves the keymap as it found it.
    void TearDown() override {
        if (helper) {
            EXPECT_EQ(helper->finish(), 0);
            EXPECT_TRUE(keyboardAsFound(server.display(), keymapAsFound));
        }
    }
    QJsonObject call(QJsonObject request) { return helper->call("r", std::move(request)); }
    void ok(QJsonObject request) {
        const QJsonObject reply = call(request);
        ASSERT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
    }
    QString error(QJsonObject request) { return call(std::move(request)).value("error").toString(); }
    QJsonObject pointer(double x, double y, const QString& action, double button = 0) {
        return {{"op", "pointer"}, {"x", x}, {"y", y}, {"action", action}, {"button", button}};
    }
    QJsonObject key(int code, bool down) { return {{"op", "key"}, {"code", code}, {"down", down}}; }
    // Sends a text with `program` stopped, as a busy program is, and continues it once the reply came
    // or the keymap changed twice (the keys it has still to read would have taken other symbols), or
    // after `busyAtMostMs`; returns the reply.
    QJsonObject textWhileStopped(RealProgram& program, const QString& text, int busyAtMostMs);
};

} // namespace vldtest
