#pragma once

#include "HelperRecord.h"
#include "LocalClient.h"

#include <QtGlobal>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace vld {

class Backlog;
class StopNotice;
class XConnection;

// Tells when a program has read the key presses typed into it. A program looks a key up when it
// reads the event, which may be well after the server passed it on, so only an answer that comes in
// the program's own order of events tells: once it has handled an event sent after the presses, it
// has looked them up.
// - A program that takes pings (_NET_WM_PING: GTK, Qt, urxvt) answers each one in turn.
// - Any other (xterm, st, Tk) is sent an exposure of the corner pixels of what shows of its window on
//   the screen, and answers by drawing them; damage reports of its window show when it has. Pixels
//   it draws of its own accord tell nothing and are not asked about.
// - A program whose window shows nothing that it draws only when asked, or that let an exposure go
//   unanswered for as long as a program may take before it counts as not responding without ever
//   answering one (it draws something else), is taken to have read a press once the settle has passed
//   since it was typed: a guess, held back while the program is seen stopped or with input unread on
//   this machine.
// Presses are counted by the caller, one count for all programs.
//
// A program is known by the window that stands for it (the one that takes pings, or its top-level
// window), and forgotten when that window is destroyed: a program that opens later may be given the
// same window id.
class ReaderWatch {
public:
    using Clock = std::function<std::chrono::milliseconds()>;
    using TimePoint = std::chrono::steady_clock::time_point;
    enum class Sign { answers, drawn, time };
    // How long a program may take to answer before it counts as not responding: as long as window
    // managers give a program that takes pings.
    static constexpr std::chrono::milliseconds responseWait{5000};
    enum class Waited { done, gaveUp, stopped, crowded };

    ReaderWatch(Clock clock, std::chrono::milliseconds settle, std::string display, const StopNotice* stop,
                const Backlog* backlog);
    ~ReaderWatch();
    ReaderWatch(const ReaderWatch&) = delete;
    ReaderWatch& operator=(const ReaderWatch&) = delete;

    // Forgets every program: the connection they were known on is gone.
    void reset();
    // Marks this helper's questions apart from other helpers' on the display.
    void setToken(std::uint64_t token);
    // Exposures are asked only while allowed: by the helper that holds the display's lock, which tells
    // the other helpers through its record how many it may send (a program's drawings do not tell
    // whose exposure they answer), and sends them then or later.
    void allowExposures(bool allowed);
    // Called whenever what `unanswered` or a program's reading tells has changed.
    void onChange(std::function<void()> changed);

    // The program with the keyboard focus on `x`, by the window that stands for it; 0 where no window
    // has the focus (every press then counts as read once it has settled).
    unsigned long focused(XConnection& x);
    // The program `window` stands for, as another helper recorded it.
    unsigned long reader(XConnection& x, unsigned long window);
    // Which program `reader` is now: a later program given the same window is another.
    std::uint64_t program(unsigned long reader) const;
    Sign sign(unsigned long reader) const;
    // Whether `reader` is known to answer as soon as it reads.
    bool canTell(unsigned long reader) const;
    // Presses typed into `reader`, counted up to `press`, the last of them had by the server at `at`.
    void typed(unsigned long reader, quint64 press, std::chrono::milliseconds at);
    // Whether `program`, at `reader`, has read the presses typed into it up to `press`, the last of
    // them at `at`. A program that is gone reads nothing more.
    bool hasRead(unsigned long reader, std::uint64_t program, quint64 press,
                 std::chrono::milliseconds at) const;
    // Whether `reader` has read every press typed into it.
    bool caughtUp(unsigned long reader) const;
    // When every press typed into `reader` counts as read by the settle, on `clock`'s scale.
    std::chrono::milliseconds settledAt(unsigned long reader) const;
    // Whether `reader` counts as not reading now although it cannot tell: seen stopped or with input
    // unread.
    bool held(unsigned long reader) const;
    // Pings `reader`, where it takes pings, once `every` presses were typed into it since it was last
    // asked: its answers show how far it has read, and that it still reads.
    void askAlong(XConnection& x, unsigned long reader, quint64 every);
    // Asks every program with presses unread for a sign: pings those that take pings, and sends the
    // others an exposure where allowed. `x` has had the presses.
    void ask(XConnection& x);
    // Starts watching the program typed into by a text, and where it has never answered an exposure,
    // asks it one: it may answer before its keys are needed again.
    void greet(unsigned long reader);
    // Waits a short while for `reader` to answer the exposures asked of it, so that the next text
    // knows what it has read: a busy program answers later, and a text meanwhile waits for that.
    void finishExposures(XConnection& x, unsigned long reader);
    // Takes the answers that have come.
    void hear();
    // Programs with every press read are asked nothing more.
    void prune();
    // When `reader` last gave a sign of reading; the distant past where it never did.
    TimePoint heard(unsigned long reader) const;
    // By when the programs other than `reader` that were asked should have answered, if any was.
    std::optional<TimePoint> answersDueFromOthers(unsigned long reader,
                                                  std::chrono::milliseconds grace) const;
    // Waits until `done` or the time `deadline` gives, hearing answers meanwhile; where `stoppable`,
    // not at all once a stop is raised, nor once requests pile up behind the running one.
    Waited waitFor(XConnection& x, const std::function<bool()>& done,
                   const std::function<TimePoint()>& deadline, bool stoppable);

    // Exposures this helper sent whose drawing it has not seen, by program: other helpers asking the
    // same programs count them.
    std::vector<HelperRecord::Unanswered> unanswered() const;
    // Another helper's exposures whose drawing may still be on its way: a drawing seen after ours
    // may answer one of them, so an answer to ours is awaited behind them.
    void takeUnanswered(XConnection& x, const std::vector<HelperRecord::Unanswered>& others);

private:
    // A pixel of a program's window that shows on the screen.
    struct Pixel {
        int x = 0, y = 0;         // in the watched window's coordinates
        unsigned long window = 0; // the window that shows it
        int windowX = 0, windowY = 0;
        TimePoint watchedSince{};
        TimePoint doubtfulUntil{}; // the program drew it of its own accord: its drawing tells nothing
        bool doubtful(TimePoint now) const { return now < doubtfulUntil; }
        unsigned long serial = 0; // the request that exposed it last
    };
    // Exposures asked of a program, one after another: each drawing seen answers at least the oldest
    // exposure it has still to answer, so once there are as many drawings as exposures that may have
    // been waiting before the first (other helpers', the server's, its own earlier ones), plus one,
    // the first is answered. An exposure whose pixels stopped showing before its drawing came is sent
    // again with pixels that show.
    struct Exposure {
        quint64 covers = 0;                   // presses read once answered
        int needed = 0;                       // exposures to send, and drawings to see
        int steps = 0;                        // exposures sent
        int seen = 0;                         // drawings seen
        std::size_t before = 0;               // questions already unsure when it began
        std::vector<std::uint64_t> questions; // one for each exposure it takes, sent or not
        std::vector<Pixel> pixels;            // those whose drawing is awaited
        TimePoint since{};
        bool started = false;
        bool awaiting = false; // a drawing is awaited
    };
    struct Program {
        std::uint64_t id = 0;
        Sign sign = Sign::time;
        unsigned long top = 0; // the window watched for its drawing and its end
        quint64 typed = 0;     // the count of the last press typed into it
        std::chrono::milliseconds typedAt{0};
        quint64 read = 0;  // every press up to this count is read
        quint64 asked = 0; // the count its last ping was sent at
        TimePoint heard{};
        // Drawn programs:
        unsigned long damage = 0;
        unsigned long damageSerial = 0; // drawings reported up to this request predate the watch
        std::vector<Pixel> pixels;
        bool pixelsKnown = false;
        std::optional<Exposure> exposure;
        std::vector<std::uint64_t> unsure; // exposures whose drawing may still be on its way
        // Exposures of its own that the server may have sent it and that it may have still to redraw:
        // before its drawing was watched, and each time what shows of its window changed since.
        int exposed = 0;
        std::set<std::uint64_t> absorbed; // other helpers' exposures counted already
        bool answers = false;             // it has answered an exposure
        TimePoint lastAnswer{};
        TimePoint lastTyped{}; // by this helper
        // Programs that cannot tell, on this machine:
        std::optional<LocalClient> client;
        bool clientKnown = false;
        bool held = false;
    };
    struct PingOut {
        unsigned long reader;
        quint64 typed; // presses before it
        TimePoint sent;
    };

    bool watchConnection();
    unsigned long classify(XConnection& x, unsigned long window);
    Program* find(unsigned long reader);
    const Program* find(unsigned long reader) const;
    void forget(unsigned long window);
    void ping(XConnection& x, unsigned long reader, Program& program);
    void hearEvents();
    void damaged(Program& program, int x, int y, int width, int height, unsigned long serial);
    void watchDrawing(Program& program);
    void stopWatchingDrawing(Program& program);
    void findPixels(Program& program);
    void expose(Program& program);
    bool sendExposure(Program& program, bool again = false);
    void answered(Program& program);
    void advance();
    void lookAtHolds();
    // Whether some pixel of the program is not in doubt at `now`.
    static bool undoubted(const Program& program, TimePoint now);
    // Forgets the pings out to `reader`.
    void dropPings(unsigned long reader);
    // Whether a chain of exposures may begin: only while the display's lock is held.
    bool mayAsk(const Program& program) const;
    bool canExpose(const Program& program) const;
    // Hears and goes on with the exposures then.
    void lookAgainAt(TimePoint when);
    void changed();

    Clock clock;
    std::chrono::milliseconds settle;
    std::string display;
    const StopNotice* stop;
    const Backlog* backlog;
    std::map<unsigned long, Program> programs;
    std::uint64_t programIds = 0;
    std::map<long, PingOut> pingsOut; // by ping id
    std::uint32_t pingBase = 0;
    std::uint32_t pings = 0;
    std::uint64_t token = 0;
    std::uint64_t questions = 0;
    bool exposuresAllowed = false;
    std::function<void()> whenChanged;
    std::unique_ptr<XConnection> watch; // hears answers, drawings and windows' ends
    std::unique_ptr<QSocketNotifier> arrival;
    std::unique_ptr<QTimer> later;
    bool listening = false; // the watch hears the root window's client messages
    int damageEvent = -1;   // no damage reports where negative
    TimePoint holdsLooked{};
    // Whether programs on this machine can be seen: the server is on it and reports our own process.
    std::optional<std::optional<std::string>> server;
};

} // namespace vld
