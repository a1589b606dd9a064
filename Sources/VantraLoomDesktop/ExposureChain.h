#pragma once

#include <QRect>
#include <QtGlobal>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

struct _XDisplay;

namespace vld {

// The questions put to one program that takes no pings (xterm, st, Tk): a synthetic exposure of the
// corner pixels of what shows of its window, sent after the presses it is to cover. What shows is
// found anew for each question, and again while one is under way where other windows change: windows
// overlap, and move. The program redraws them when it handles the exposure, in turn with its other
// events, so once it has, it has looked up every key typed before. Damage reports of its window tell
// when it has drawn.
//
// A drawing does not say which exposure it answers, so they are counted. Each drawing of every pixel
// asked answers at least the oldest exposure still waiting in the program's queue: those of other
// helpers, those the server sent it as its window came to show, and this helper's own earlier ones.
// A question that may have that many waiting before it takes as many drawings again, plus one, each
// after an exposure sent once the one before was drawn. A question then proves that everything sent
// to the program before its first exposure has been handled: exposures that other helpers listed as
// sent before it need not be counted again. Its own later exposures may then still wait, where the
// drawings seen answered others' in their place; they are counted by the next question that asks
// their pixels. Questions ask the corners of one diagonal and the next the other's, so that those
// left waiting by one question cannot answer the next.
//
// Only the helper that holds the display's lock begins a question, counting what the other helpers'
// records list as it takes the lock. A question lists every exposure it may take before it sends the
// first, so it goes on once the lock is let go: another helper counts those still to be sent as
// waiting, whenever they are sent. Exposures sent again, which are not listed beforehand, are sent
// only under the lock.
//
// A question asks two opposite corners, and a drawing answers only once every pixel asked has been
// drawn after its exposure: what a program redraws along one edge or in one corner as it reads keys (a
// status line, a label with a count) is no answer. Pixels that tell nothing are not asked: one the
// program draws of its own accord (a clock, a blinking cursor, output) for a while, and one it draws
// again and again as it reads keys for good; the others are asked then, two at least. A drawing of
// every pixel at once (st copies its whole window after each batch of events it handles) tells
// nothing of which pixel follows keys. Such a drawing, with keys unread, may also have been drawn for
// them before the program reached the exposure: where one answers a step, the question takes one more,
// its exposure sent once that drawing was heard, so that it is answered in the program's own order.
//
// A window of the program may not draw the corner of it that shows when exposed: an Xaw scroll bar
// redraws its thumb, never the edge around it, which only the server paints. Its pixel never answers,
// so a question that asks it would wait for good. A window that has drawn nothing an exposure asked of
// it while another window of the program drew all it was asked by that same exposure, and a while
// later still nothing, is passed over for good, where it is thin beside what shows: the corners of
// what else shows are asked in its place, the awaited exposure sent again with them. That drawing
// alone answers nothing, and may have come with keys while the program had yet to reach the
// exposure: passing over a thin window leaves the corners asked where they were, but for its
// thickness, so it never lets a status line or a count answer alone. A program that shows all it
// draws in one window never loses a pixel so.
//
// Everything kept is bounded here: the steps of a question, the exposures sent again, those of the
// server's counted and the windows passed over. Those left waiting are at most one question's steps:
// each answered question takes the place of the last one's.
class ExposureChain {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Exposures one question takes at most: however many may wait before it, a question stays short.
    static constexpr int maxSteps = 8;
    // Exposures sent again to pixels that show anew while a drawing is awaited.
    static constexpr int maxAgain = 2;
    // Exposures of the server's own counted at most: the window shown, moved or uncovered.
    static constexpr int maxShown = 2;
    // Windows passed over as not drawing their corners kept at most: as many as a question asks.
    static constexpr std::size_t maxMute = 4;

    // How long a pixel is watched before its drawing counts as an answer: one that a program draws of
    // its own accord shows up meanwhile.
    static constexpr std::chrono::milliseconds watchFirst{20};
    // How long a pixel a program drew of its own accord is not asked about: one it draws again and
    // again stays out, one it redrew once (a window raised) comes back.
    static constexpr std::chrono::seconds doubtFor{3};
    // How long a program may go on redrawing after it read keys, answered an exposure or was shown
    // anew (Tk recounts the heights of the lines typed and scrolls after a pause): what it draws
    // meanwhile follows from those, not from a clock or an animation of its own.
    static constexpr std::chrono::milliseconds aftermath{500};

    // A time every helper on this machine reads alike: milliseconds of the monotonic clock, as the
    // records on the display keep them.
    static std::uint32_t shared(TimePoint time);
    // Whether shared time `a` comes before `b`.
    static bool before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

    explicit ExposureChain(unsigned long top) : topWindow(top) {}

    // Damage reports of its window, made over `watch`, the connection that hears them. The server
    // reports only what is newly drawn since the reports were last taken in: a window drawn without
    // pause (a terminal printing all the time) sends no more than the helper reads.
    unsigned long damageId() const { return damage; }
    void watch(_XDisplay* watch, TimePoint now);
    void unwatch(_XDisplay* watch);
    // The reports heard so far are taken in: whatever is drawn from now on is reported again.
    void reportsTaken(_XDisplay* watch);

    // What shows of its window changed: its pixels are found again, and the server may have sent it
    // exposures of its own. `serial`: the watch's serial as the server made the change, and painted
    // at once what came to show.
    void reshown(TimePoint now, unsigned long serial);
    // Other windows moved, came or went, or were stacked anew: where what shows of its window changed
    // since it was last looked at, whether its pixels were found again since or not, as `reshown`.
    void othersChanged(_XDisplay* watch, TimePoint now, unsigned long serial);
    // The keyboard's focus came to it or left it: it may redraw as it does when asked (Tk redraws the
    // ring that shows the focus, and what it surrounds).
    void refocused(TimePoint now);

    // Begins a question covering the presses up to `covers`, behind `othersWaiting` exposures other
    // helpers listed; nothing where one is under way.
    void ask(_XDisplay* watch, quint64 covers, int othersWaiting, TimePoint now);
    bool asking() const { return question.has_value(); }
    // Whether the question has sent its first exposure, and since when the latest went out: a program
    // that drew what the one before asked answers its exposures, however late that drawing was heard.
    std::optional<TimePoint> askedSince() const;
    // Sends what is due: the question's next exposure, or, where `allowed`, the awaited one again
    // where its pixels stopped showing or a window of it was passed over. Returns when to look again,
    // where a pixel has still to be watched before it may be asked, or a window that drew nothing has
    // still a while to.
    std::optional<TimePoint> send(_XDisplay* watch, bool allowed, TimePoint now);

    // What the program is doing as a drawing is reported.
    struct Reading {
        bool keysUnread = false; // presses typed into it that it has not been seen to read
        TimePoint lastTyped{};   // when it was last typed into
    };
    // A drawing of `area` of its window, reported at `serial`; `more`: other parts of the same drawing
    // are reported next. Returns the presses it has read, where the drawing answers a question.
    std::optional<quint64> drawn(const QRect& area, unsigned long serial, const Reading& reading,
                                 TimePoint now, bool more = false);

    // Whether pixels may be asked (or they are not known yet): not where none shows, or too few of
    // them tell.
    bool trusted(TimePoint now) const;
    // Whether pixels may be asked once those drawn of the program's own accord are trusted again.
    bool trustedLater() const;
    // Whether it has ever answered a question.
    bool everAnswered() const { return answers; }

    // This helper's exposures whose drawing it awaits, by when they were sent, and those its question
    // is still to send, for other helpers to count. (Those left waiting in place of others' exposures,
    // which a program answers soon, only this helper counts.)
    struct Listed {
        std::vector<std::uint32_t> sent;
        int planned = 0;
        bool empty() const { return sent.empty() && !planned; }
    };
    Listed listed() const;
    // Whether an exposure sent to the program at shared time `sentAt` has been handled: it was sent
    // before the first exposure of a question answered.
    bool handled(std::uint32_t sentAt) const { return handledFrom && before(sentAt, *handledFrom); }

private:
    struct Pixel {
        int x = 0, y = 0;         // in the watched window's coordinates
        unsigned long window = 0; // the window that shows it
        int windowX = 0, windowY = 0;
        TimePoint watchedSince{};
        TimePoint doubtfulUntil{};  // the program drew it of its own accord: its drawing tells nothing
        TimePoint doubtfulBefore{}; // as it was before the last drawing of its own accord
        TimePoint idleDrawnAt{};    // when it was last drawn with nothing asked
        int drawnWithKeys = 0;      // times drawn as keys were read since the last exposure was sent
        bool followsKeys = false;   // the program draws it as it reads keys: never asked again
        bool inDrawing = false;     // drawn by the drawing whose parts are being reported
        bool keysDrawing = false;   // and so as keys were read
        int diagonal = 0;           // of the corners of what shows: 0 bottom right and top left, 1 not
        bool trusted(TimePoint now) const { return now >= doubtfulUntil && !followsKeys; }
    };
    // One exposure sent: the pixels it asked, each with the request that exposed it.
    struct Sent {
        std::uint32_t at = 0; // shared time
        struct Asked {
            int x = 0, y = 0;
            unsigned long window = 0;
            unsigned long serial = 0;
            bool drawn = false;
        };
        std::vector<Asked> pixels;
        // Since when one window has drawn all it was asked and another nothing.
        std::optional<TimePoint> partlyDrawn;
        bool judged = false; // whether the windows that drew nothing were looked at to be passed over
        bool complete() const;
        // Windows of which it asked pixels, none of them drawn yet, where another window drew all of
        // its own; none otherwise.
        std::vector<unsigned long> undrawnWindows() const;
    };
    struct Question {
        quint64 covers = 0;
        int needed = 0; // drawings to see, exposures to send
        int steps = 0;  // exposures sent, but for those sent again
        int again = 0;
        int seen = 0;      // drawings seen
        TimePoint since{}; // the latest exposure sent
        bool started = false;
        std::uint32_t firstAt = 0;
        int diagonal = 0;            // of the pixels it asks
        std::vector<Sent> sent;      // every exposure sent, in order
        std::size_t awaitedFrom = 0; // the exposures, from this one on, whose drawing answers the step
        bool awaiting = false;
        bool resend = false;  // what shows of the window changed since the awaited exposure was sent
        bool oneMore = false; // a drawing with more than it asked answered a step: one more is taken
    };

    void findPixels(_XDisplay* watch, TimePoint now);
    // Reads what shows of its window; whether that changed since it was last read.
    bool lookAt(_XDisplay* watch);
    // The pixels a question on `diagonal` asks: the two of it, or else of the other, where both are
    // trusted; or else all the trusted ones, two at least, where the others are out for good. None
    // where there are no such.
    std::vector<std::size_t> askable(int diagonal, TimePoint now) const;
    std::vector<Pixel*> toAsk(int diagonal, TimePoint now);
    bool sendStep(_XDisplay* watch, bool again, TimePoint now, std::optional<TimePoint>& ripe);
    // Passes over the windows that drew nothing the awaited exposure asked of them while another drew
    // all it was asked, once they have had a while to; the exposure is then sent again without them.
    // Returns when to look again, where such a window has still that while.
    std::optional<TimePoint> passOverMute(_XDisplay* watch, TimePoint now);
    std::optional<quint64> answered(TimePoint now);
    // One part of a drawing, as `drawn`; and the drawing's end, once all its parts are heard.
    std::optional<quint64> drawnPart(const QRect& area, unsigned long serial, const Reading& reading,
                                     TimePoint now);
    void drawingEnds();

    unsigned long topWindow;
    unsigned long damage = 0;
    unsigned long damageSerial = 0; // drawings reported up to this request predate the watch
    std::vector<Pixel> pixels;
    std::vector<QRect> region; // what showed of the window as its pixels were found
    bool known = false;
    // Windows of the program that draw nothing of their corners when exposed: their pixels are not
    // asked, the most recent kept.
    std::vector<unsigned long> mute;
    std::optional<Question> question;
    // Exposures of answered questions that may still wait: the last steps of a question that others'
    // exposures may have been answered in place of, popped as their drawings come.
    std::vector<Sent> leftovers;
    int shown = 0; // exposures of the server's own that may wait
    int nextDiagonal = 0;
    TimePoint shownAt{};
    // The watch's serial as what shows last changed: drawings reported up to it may be the server's
    // painting of what came to show.
    unsigned long shownSerial = 0;
    bool answers = false;
    TimePoint answeredAt{};
    std::optional<std::uint32_t> handledFrom;
};

} // namespace vld
