#pragma once

#include "ExposureChain.h"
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
// - A program that takes pings (_NET_WM_PING: GTK, Qt, urxvt) answers each one in turn. So does a Tk
//   application, though its window does not say so. No drawing can pass for such an answer.
// - Any other (xterm, st) is asked by exposures of its window's corner pixels, and answers by
//   drawing them (ExposureChain). It is never sent a ping it does not take: xterm closes at one.
// - Such a program is also sent, once, a request for a selection of the helper's own that nobody
//   owns. One that refuses it, as st does whatever it owns, answers each one in turn from then on,
//   and is asked so, not by exposures: st copies its whole window after every batch of events it
//   handles, so a copy it sent before it reached an exposure, still on its way to the server as the
//   exposure went out, draws every pixel asked all the same. No refusal can pass for the answer to
//   another request: each names the request it answers.
// - A program that can give neither sign (one whose window shows nothing it draws when asked, one
//   that never answered an exposure, xedit) is never taken to have read a press within a text. Between
//   texts, one seen on this machine is: a later text takes the presses typed into it the settle ago or
//   longer as read, unless it is seen stopped or with input unread, or a text gave up on it. One that
//   cannot be seen (a program over the network) has read only what it answers.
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
    enum class Waited { done, gaveUp, stopped, crowded, interrupted };

    ReaderWatch(Clock clock, std::chrono::milliseconds settle, std::string display, const StopNotice* stop,
                const Backlog* backlog);
    ~ReaderWatch();
    ReaderWatch(const ReaderWatch&) = delete;
    ReaderWatch& operator=(const ReaderWatch&) = delete;

    std::chrono::milliseconds settle() const { return settleFor; }
    // Forgets every program: the connection they were known on is gone.
    void reset();
    // Questions begin only while allowed: by the helper that holds the display's lock, as the other
    // helpers' records told when it took the lock. A question goes on once the lock is let go.
    void allowExposures(bool allowed);
    bool exposuresAllowed() const { return exposuresOn; }
    // Called whenever what `listed` or a program's reading tells has changed.
    void onChange(std::function<void()> changed);

    // The program whose window `target` gets the keys on `x` (XConnection::keyRoute), by the window
    // that stands for it; 0 where the keys go to no program's window (every press then counts as read
    // once it has settled).
    unsigned long receiver(XConnection& x, unsigned long target);
    // The program `window` stands for, as another helper recorded it.
    unsigned long reader(XConnection& x, unsigned long window);
    // Which program `reader` is now: a later program given the same window is another; 0 once gone.
    std::uint64_t program(unsigned long reader) const;
    Sign sign(unsigned long reader) const;
    // Whether `reader` answers pings but takes no notices of the keyboard extension, and so reads the
    // core keymap alone (Tk with XKB_DISABLE=1). Such a program may look a key up as it takes it in,
    // by a keymap it has not yet read again for a change that came before the key: it reads the core
    // keymap again only once it handles that change's notice, in turn with its other events.
    bool readsCoreKeymap(unsigned long reader) const;
    // Whether `reader` is known to answer as soon as it reads, or may still turn out to.
    bool canTell(unsigned long reader) const;
    // Whether `reader` can tell, or may within a while: once the pixels it drew of its own accord are
    // trusted again, or once it reads again where it is seen stopped or behind, or was given up on.
    bool mayTell(unsigned long reader) const;
    // Between texts: presses typed the settle ago or longer into programs that cannot tell count as
    // read, where those programs are seen on this machine and nothing shows that they are not reading.
    void assumeRead();
    // Whether what `reader` has read may be guessed by time so, now.
    bool guessable(unsigned long reader) const;
    // Presses typed into `reader`, counted up to `press`, the last of them had by the server at `at`.
    // Not `pressed`: a press counted as typed into it so that its answer tells that it has read what
    // other helpers typed before.
    void typed(unsigned long reader, quint64 press, std::chrono::milliseconds at, bool pressed = true);
    // Whether a question to a program that answers by drawing is under way.
    bool asking() const;
    // Whether a program has presses unread that no question or ping asks about.
    bool unasked() const;
    // Whether `program`, at `reader`, has read the presses typed into it up to `press`. A program that
    // is gone reads nothing more.
    bool hasRead(unsigned long reader, std::uint64_t program, quint64 press) const;
    // Whether `reader` has read every press typed into it.
    bool caughtUp(unsigned long reader) const;
    // When the presses typed into `reader` are the settle old, on `clock`'s scale.
    std::chrono::milliseconds settledAt(unsigned long reader) const;
    // Whether `reader` counts as not reading now although it cannot tell: seen stopped or with input
    // unread.
    bool held(unsigned long reader) const;
    // Whether `reader` was seen stopped (by a signal or a debugger) when last looked at, or a text gave
    // up on it: it reads nothing until it is continued or answers.
    bool stopped(unsigned long reader) const;
    // A text gave up on `reader`: what it has not read stays unread until it answers, or is seen
    // reading again where it cannot answer.
    void giveUp(unsigned long reader);
    // Pings `reader`, where it takes pings or may, once `every` presses were typed into it since it was last
    // asked: its answers show how far it has read, and that it still reads. (One that answers by
    // drawing is asked only once the keys are typed: what it draws as it reads them is no answer.)
    void askAlong(XConnection& x, unsigned long reader, quint64 every);
    // Asks every program with presses unread for a sign: pings those that take pings, and sends the
    // others an exposure where allowed. `x` has had the presses.
    void ask(XConnection& x);
    // Starts watching the program typed into by a text, and where it has never answered an exposure,
    // asks it one: it may answer before its keys are needed again.
    void greet(unsigned long reader);
    // Looks a short while, once for each program, at what `reader` draws as it reads its first keys,
    // before it is first asked about them: pixels it draws with its keys tell nothing. How the look
    // ended: a stop or an interruption meanwhile is the caller's to act on.
    Waited lookAtKeys(XConnection& x, unsigned long reader);
    // Waits a short while for `reader` to answer the exposures asked of it, so that the next text
    // knows what it has read: a busy program answers later, and a text meanwhile waits for that.
    void finishExposures(XConnection& x, unsigned long reader);
    // Takes the answers that have come.
    void hear();
    // Programs with every press read are asked nothing more.
    void prune();
    // The one bound of every wait for `reader`'s sign of reading, begun at `since`: as long as window
    // managers give a program from its last sign (or the wait's start), and where it answers by
    // drawing a while more for each key it has still to read, at most `patienceAtMost` in all.
    TimePoint giveUpAt(unsigned long reader, TimePoint since) const;
    // When `reader` last gave a sign of reading; the distant past where it never did.
    TimePoint heard(unsigned long reader) const;
    // While set, a stoppable wait also ends once `interrupted` says so, looked at whenever `descriptor`
    // has something to read and as often as the wait looks at its deadline. Empty: no longer.
    void interruptWith(int descriptor, std::function<bool()> interrupted);
    // Waits until `done` or the time `deadline` gives, hearing answers meanwhile; where `stoppable`,
    // not at all once a stop is raised, nor once requests pile up behind the running one, nor once
    // the interruption set says so.
    Waited waitFor(XConnection& x, const std::function<bool()>& done,
                   const std::function<TimePoint()>& deadline, bool stoppable);
    // Whether a stop is raised, for the work between waits: typing the keys a text has ready involves
    // no wait, and may take seconds on a loaded machine.
    bool stopRaised() const;

    // This helper's exposures whose drawing it awaits, and those its questions are still to send, for
    // its record.
    std::vector<HelperRecord::Asked> listed() const;
    // The exposures other helpers' records list, as read under the display's lock, and those that ended
    // helpers left that this helper now lists in their place (`inherited`): counted by the questions
    // this helper puts to the same programs.
    void setOthers(const std::vector<HelperRecord::Entry>& others,
                   std::vector<HelperRecord::Asked> inherited = {});
    const std::vector<HelperRecord::Asked>& inherited() const { return inheritedAsked; }
    // Of the exposures an ended helper listed as sent to a program (`asked`), those that may still
    // wait; a question is put to the program, where this helper may ask, that tells once they have
    // been handled.
    std::vector<std::uint32_t> stillWaiting(XConnection& x, const HelperRecord::Asked& asked);

private:
    struct Program {
        std::uint64_t id = 0;
        Sign sign = Sign::time;
        unsigned long top = 0; // the window watched for its drawing and its end
        quint64 typed = 0;     // the count of the last press typed into it
        std::chrono::milliseconds typedAt{0};
        quint64 read = 0;  // every press up to this count is read
        quint64 asked = 0; // the count its last ping was sent at
        TimePoint heard{};
        TimePoint lastTyped{};              // by this helper
        std::optional<ExposureChain> chain; // drawn programs
        // Seen on this machine:
        std::optional<LocalClient> client;
        bool clientKnown = false;
        bool itself = false; // the client seen is the program, not one passing its connection on
        bool held = false;
        bool stopped = false;
        std::optional<TimePoint> runningSince; // seen reading nothing unread, and not stopped, since
        bool givenUp = false;
        bool keysLooked = false; // what its first keys draw was looked at
        bool coreKeymap = false;
        bool refuses = false; // refuses requests for the helper's selection: asked by them
    };
    struct PingOut {
        unsigned long reader;
        quint64 typed; // presses before it
        TimePoint sent;
        bool selection = false; // a request for the helper's selection, not a _NET_WM_PING
    };

    bool watchConnection();
    unsigned long classify(XConnection& x, unsigned long window);
    Program* find(unsigned long reader);
    const Program* find(unsigned long reader) const;
    void forget(unsigned long window);
    // Hears the root window's client messages and the changes of its windows.
    void listenToRoot();
    void ping(XConnection& x, unsigned long reader, Program& program);
    // Takes the answer to ping `id`: its program has read what was typed into it before the ping, and
    // answered its earlier pings.
    void pingAnswered(std::uint32_t id, TimePoint now);
    // Pings the programs that came to refuse selection requests while asked by exposures: an
    // exposure's drawing answers nothing of theirs any more.
    void askTurned(XConnection& x);
    void hearEvents();
    // Begins a question to a program that answers by drawing, where this helper may ask.
    void question(unsigned long reader, Program& program);
    void answered(unsigned long reader, Program& program, quint64 covers);
    void advance();
    void lookAtHolds();
    // Whether `program` never answered, though long enough asked, or seen idle as long as the settle.
    bool silent(const Program& program, TimePoint now) const;
    // Exposures other helpers listed for `reader` that its answers have not shown handled.
    int othersWaiting(unsigned long reader, const Program& program) const;
    // Stops watching the drawing of `program`, where it answers by drawing.
    void stopWatching(Program& program);
    // Forgets the pings out to `reader`.
    void dropPings(unsigned long reader);
    bool canExpose(const Program& program) const;
    // Whether a text gave up on `program` and it cannot be seen on this machine.
    static bool givenUpUnseen(const Program& program);
    // Hears and goes on with the exposures then.
    void lookAgainAt(TimePoint when);
    void changed();

    Clock clock;
    std::chrono::milliseconds settleFor;
    std::string display;
    const StopNotice* stop;
    const Backlog* backlog;
    std::map<unsigned long, Program> programs;
    std::uint64_t programIds = 0;
    std::map<long, PingOut> pingsOut; // by ping id
    std::uint32_t pingBase = 0;
    std::uint32_t pings = 0;
    // Exposures other helpers list, by the window of the program they asked.
    struct Listed {
        std::vector<std::uint32_t> sent;
        std::uint32_t planned = 0;
    };
    std::map<unsigned long, Listed> others;
    std::vector<HelperRecord::Asked> inheritedAsked;
    bool exposuresOn = false;
    std::function<void()> whenChanged;
    int interruptionDescriptor = -1;
    std::function<bool()> interruption;
    std::unique_ptr<XConnection> watch; // hears answers, drawings and windows' ends
    // The watch's window that the refusals of selection requests are sent to, and the selection.
    unsigned long requestor = 0;
    unsigned long selection = 0;
    bool turned = false; // a program asked by exposures came to refuse selection requests
    std::unique_ptr<QSocketNotifier> arrival;
    std::unique_ptr<QTimer> later;
    bool listening = false; // the watch hears the root window's client messages and windows' changes
    int damageEvent = -1;   // no damage reports where negative
    TimePoint holdsLooked{};
};

} // namespace vld
