#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct _XIM;
struct _XIC;

namespace vld {
class XConnection;
}

namespace vldtest {

// A window covering the screen that records the input reaching it, read on its own thread so the
// keymap is looked up while remapped keys still carry their symbols. It answers pings in turn with
// its events, as toolkits do. Each key press is read twice: as a toolkit reads it (from its symbol)
// and as plain Xlib programs such as xterm, st and Tk read it (through an input context of Xlib's
// own input method, under a UTF-8 locale).
class InputRecorder {
public:
    struct Event {
        enum Kind { KeyDown, KeyUp, ButtonDown, ButtonUp, Moved } kind;
        unsigned long keysym = 0; // keys
        QString text;             // keys: what the key types, read as a toolkit reads it
        QByteArray bytes;         // key presses: what it types for a plain Xlib program (UTF-8)
        unsigned button = 0;      // buttons
        int x = 0, y = 0;         // root position
        unsigned state = 0;       // modifier and button mask before the event
    };

    explicit InputRecorder(const QString& display, bool takeFocus = true);
    ~InputRecorder();

    bool ready() const { return window != 0; }
    // While paused, events wait unread with the server, as they do for a busy program, and pings go
    // unanswered: paused for good, it is a program that hangs.
    void setPaused(bool paused) { this->paused = paused; }
    // Paused until then, as a program busy for a while: it reads its events late.
    void pauseUntil(std::chrono::steady_clock::time_point until) {
        resumeAt = until;
        paused = false;
    }
    // Whether it takes pings at all (xterm, st and urxvt take none), as its window says.
    void setTakesPings(bool takes);
    // Gives its window the keyboard focus, as clicking into a program does.
    void focus();
    // A program that takes pings but leaves them unanswered.
    void setAnswersPings(bool answers) { answering = answers; }
    // Whether it reads the keymap again at each MappingNotify, as toolkits and Xt programs (xterm) do,
    // or leaves keymap changes to Xlib, as st does.
    void setRefreshesKeymap(bool refreshes) { refreshing = refreshes; }
    // The event mask it answers pings with: toolkits differ (GTK's is the default, Qt's is
    // StructureNotifyMask | SubstructureRedirectMask).
    void answerPingsWith(long mask) { pongMask = mask; }
    // Takes this long over every key press it reads before it looks the key up, as a program slow to
    // handle its input does.
    void setKeyDelay(std::chrono::milliseconds delay) { keyDelay = delay; }
    // Waits until `count` events were recorded (at most `timeoutMs`), then returns all and forgets them.
    std::vector<Event> take(std::size_t count, int timeoutMs = 30000);
    // The same, counting typed characters: key presses that type text, and Return. A character on a
    // shifted level is four events, with Shift's press and release around its key's.
    std::vector<Event> takeTyped(std::size_t characters, int timeoutMs = 30000);
    // Everything recorded so far, once every event the server queued for us before the call is read.
    std::vector<Event> drain();

private:
    void run();
    std::vector<Event> takeWhen(const std::function<bool(const std::vector<Event>&)>& enough, int timeoutMs);

    std::unique_ptr<vld::XConnection> x;
    ::_XIM* inputMethod = nullptr;
    ::_XIC* inputContext = nullptr;
    // Sends the marker that tells the reading thread where "everything so far" ends.
    std::unique_ptr<vld::XConnection> marker;
    unsigned long window = 0;
    unsigned long markerAtom = 0;
    unsigned long protocolsAtom = 0;
    unsigned long pingAtom = 0;
    long markersSent = 0;
    std::atomic<long> markersSeen{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> paused{false};
    std::atomic<std::chrono::steady_clock::time_point> resumeAt{};
    std::atomic<bool> answering{true};
    std::atomic<bool> refreshing{true};
    std::atomic<long> pongMask{0};
    std::atomic<std::chrono::milliseconds> keyDelay{std::chrono::milliseconds(0)};
    std::mutex lock;
    std::vector<Event> events;
    std::thread thread;
};

} // namespace vldtest
