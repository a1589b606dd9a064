#pragma once

#include "LocalClient.h"

#include <QtGlobal>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace vld {

class Backlog;
class StopNotice;
class XConnection;

// Tells when a program has read the key presses typed into it. A program looks a key up when it
// reads the event, which may be well after the server passed it on, so the server cannot tell:
// - a program that answers pings (_NET_WM_PING: GTK, Qt, urxvt) answers in turn with its other
//   events, so its answer means it has read every press typed before the question;
// - a program on this machine that takes no pings (xterm, st, Tk) is seen asleep, waiting for
//   input, with nothing unread on its connections, before and after a round trip through the server;
// - any other is taken to have read a press once the settle has passed since it was typed: a guess.
// Presses are counted by the caller, one count for all programs.
class ReaderWatch {
public:
    using Clock = std::function<std::chrono::milliseconds()>;
    using TimePoint = std::chrono::steady_clock::time_point;
    enum class Sign { answers, seen, time };
    enum class Waited { done, gaveUp, stopped, crowded };

    ReaderWatch(Clock clock, std::chrono::milliseconds settle, std::string display, const StopNotice* stop,
                const Backlog* backlog);
    ~ReaderWatch();
    ReaderWatch(const ReaderWatch&) = delete;
    ReaderWatch& operator=(const ReaderWatch&) = delete;

    // Forgets every program: the connection they were known on is gone.
    void reset();
    // The program with the keyboard focus on `x`, by the window that stands for it; 0 where no window
    // has the focus (every press then counts as read once it has settled).
    unsigned long focused(XConnection& x);
    Sign sign(unsigned long reader) const;
    // Presses typed into `reader`, counted up to `press`, the last of them had by the server at `at`.
    void typed(unsigned long reader, quint64 press, std::chrono::milliseconds at);
    // Whether `reader` has read the presses typed into it up to `press`, the last of them at `at`.
    bool hasRead(unsigned long reader, quint64 press, std::chrono::milliseconds at) const;
    // Whether `reader` has read every press typed into it.
    bool caughtUp(unsigned long reader) const;
    // Whether `reader` is known to answer as soon as it reads (it answers pings or can be seen).
    bool canTell(unsigned long reader) const;
    // When every press typed into `reader` counts as read by the settle, on `clock`'s scale.
    std::chrono::milliseconds settledAt(unsigned long reader) const;
    // Pings `reader`, where it takes pings, once `every` presses were typed into it since it was last
    // asked: its answers show how far it has read, and that it still reads.
    void askAlong(XConnection& x, unsigned long reader, quint64 every);
    // Asks every program with presses unread for a sign: pings those that answer pings and have not
    // been asked about their last press.
    void ask(XConnection& x);
    // Takes the answers that have come and, where `look`, looks at the programs seen on this machine
    // (a few round trips).
    void hear(XConnection& x, bool look);
    // Programs whose window is gone read nothing more: their presses count as read.
    void forgetGone(XConnection& x);
    // Programs with every press read are asked nothing more.
    void prune();
    // Goes on looking at programs seen on this machine that have presses unread, between requests,
    // until they have read them: a program that reads and then gets busy or is stopped has its keys
    // known as read all the same. More and more seldom while one does not read.
    void keepLooking(XConnection& x);
    // When `reader` last gave a sign of reading; the distant past where it never did.
    TimePoint heard(unsigned long reader) const;
    // By when the programs other than `reader` that were asked should have answered, if any was.
    std::optional<TimePoint> answersDueFromOthers(unsigned long reader,
                                                  std::chrono::milliseconds grace) const;
    // Waits until `done` or the time `deadline` gives, hearing answers and looking at programs
    // meanwhile; where `stoppable`, not at all once a stop is raised, nor once requests pile up
    // behind the running one.
    Waited waitFor(XConnection& x, const std::function<bool()>& done,
                   const std::function<TimePoint()>& deadline, bool stoppable);

private:
    struct Program {
        Sign sign = Sign::time;
        quint64 typed = 0;                    // the count of the last press typed into it
        std::chrono::milliseconds typedAt{0}; // when the server had that press
        quint64 read = 0;                     // every press up to this count is read
        quint64 asked = 0;                    // the count its last ping was sent at
        TimePoint heard{};                    // its last sign of reading
        std::optional<LocalClient> client;    // the process, where it can be seen
        bool gone = false;                    // its window or process is gone: nothing is left to read
    };
    struct PingOut {
        unsigned long reader;
        quint64 typed; // presses before it
        TimePoint sent;
    };

    void ping(XConnection& x, unsigned long reader, Program& program);
    void hearAnswers();
    void look(XConnection& x);
    // Whether the program is seen on this machine and has presses it has not been seen to read.
    bool awaitsLook(unsigned long reader, const Program& program) const;
    bool anyAwaitsLook() const;
    // The process of the client that owns `window`, where it runs on this machine.
    std::optional<LocalClient> localClient(XConnection& x, unsigned long window);
    bool listenForAnswers();
    void lookAgain();

    Clock clock;
    std::chrono::milliseconds settle;
    std::string display;
    const StopNotice* stop;
    const Backlog* backlog;
    std::map<unsigned long, Program> programs;
    std::map<long, PingOut> pingsOut; // by ping id
    long pings = 0;
    std::unique_ptr<XConnection> pongs;
    std::unique_ptr<QSocketNotifier> pongArrival;
    bool listening = false; // the listener hears the root window's client messages
    std::unique_ptr<QTimer> looker;
    XConnection* lookingOn = nullptr;
    TimePoint lookingSince{};
    std::map<unsigned long, std::optional<LocalClient>> clients; // by window
    // Whether programs on this machine can be seen: the server is on it and reports our own process.
    std::optional<std::optional<std::string>> server;
};

} // namespace vld
