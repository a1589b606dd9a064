#pragma once

#include "DesktopInput.h"

#include <QPointF>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QSocketNotifier;

namespace vld {

class LentKeyRecord;
class StopNotice;
class XConnection;

// Synthetic input through the XTest extension. It keeps the held keys and buttons, so everything it
// pressed can be let go, and the click sequence of its presses.
class X11Input : public DesktopInput {
public:
    using Clock = std::function<std::chrono::milliseconds()>;
    static constexpr std::chrono::milliseconds doubleClickInterval{400};
    // How long the shutdown waits for programs to read what lent keys typed before the keys go back
    // all the same: the helper ends soon, whatever the programs do.
    static constexpr std::chrono::milliseconds shutdownWait{500};
    // How long a text waits for the focused program to read the lent keys it needs again, counted from
    // the program's last answer: as long as window managers give a program before they call it not
    // responding. A program slow over many keys answers the pings sent while they were typed.
    static constexpr std::chrono::milliseconds responseWait{5000};
    // During a text, a program that takes pings is pinged after every so many lent keys: its answers
    // show how far it has read, and that it still reads.
    static constexpr quint64 pingEvery = 8;

    // Half a second that a busy program may take before it reads its events, and as much again for a
    // loaded machine. A text of more characters off the keyboard than there are spare keys waits this
    // long for each round of keys into such a program.
    static constexpr std::chrono::milliseconds defaultSettle{1000};

    // `clock` defaults to the monotonic clock. `settle` is how long a lent key typed where the focused
    // program does not answer pings keeps its symbol at the least: nothing tells when such a program
    // has read it, so this is how late a busy one may read and still find it. `display` empty: the
    // one DISPLAY names. `stop`, where given, cuts a request's waits short once raised.
    explicit X11Input(Clock clock = {}, std::chrono::milliseconds settle = defaultSettle,
                      std::string display = {}, const StopNotice* stop = nullptr);
    ~X11Input() override;

    bool trusted() override;
    void pointer(const QJsonObject& request, const DesktopGeometry& geometry) override;
    void key(const QJsonObject& request) override;
    void text(const QString& text) override;
    void scroll(const QJsonObject& request) override;
    void space(const QString& direction) override;
    void release() override;
    // Also gives back the keys lent for texts, once the programs have read them or after a short wait.
    void shutdown() override;

    // The click state the last press carried (1 to 3), as the click sequence counts it.
    qint64 clickCount() const { return clicks; }

private:
    XConnection* connection();
    void requireTrusted();
    // Posts the release of everything held on the open connection.
    void letGo();
    void mouse(int button, bool down, QPointF point);
    void postButton(int button, bool down);
    void postKey(unsigned keycode, bool down);

    // One level of a spare key (one the keymap left without symbols) carrying a symbol for texts: the
    // plain level, or the shifted one. A lent key keeps its symbols until a text needs the level for
    // another symbol or the helper ends, as remote desktop servers keep the symbols they add: a
    // program that reads late, or types the same character again, finds it there.
    struct Level {
        unsigned long keysym = 0;           // NoSymbol: not lent
        unsigned long reader = 0;           // the window answering pings for the program it was last
                                            // typed into; 0: a program that takes no pings
        quint64 typing = 0;                 // the count of lent-key presses when it was last typed; 0: not
                                            // typed since it took its symbol
        std::chrono::milliseconds typed{0}; // when the server had that press
    };
    struct LentKey {
        unsigned keycode;
        Level levels[2];
    };
    struct Place {
        std::size_t key; // index into `lent`
        int level;
        bool operator==(const Place&) const = default;
    };
    // What a program that takes pings is known to have read.
    struct Reader {
        quint64 read = 0;                              // every lent-key press up to this count
        quint64 pinged = 0;                            // the count its last ping was sent at
        std::chrono::steady_clock::time_point heard{}; // its last answer
    };
    struct PingOut {
        unsigned long reader;
        quint64 typings; // lent-key presses before it
        std::chrono::steady_clock::time_point sent;
    };
    enum class Waited { done, gaveUp, stopped };

    // The place for `keysym` in a text typed into the program `reader`, where one can be had without
    // waiting; `batched` are the places the batch is still to type. A key whose symbols change joins
    // `relabelled`.
    std::optional<Place> lendAtOnce(unsigned long keysym, std::vector<unsigned>& free, unsigned long reader,
                                    const std::vector<Place>& batched, std::vector<std::size_t>& relabelled);
    // The same once the batch is typed: waits for the programs that read the keys it needs. Throws
    // where none can be had.
    Place lendAgain(unsigned long keysym, std::vector<unsigned>& free, unsigned long reader,
                    std::vector<std::size_t>& relabelled);
    // Whether the level may be typed for the program `reader`: a level that another program has still
    // to read keeps its symbol for that program alone.
    bool available(const Level& level, unsigned long reader, std::chrono::milliseconds now) const;
    // Whether the level of `key` may be typed with the modifiers of this text: the plain level reads
    // as itself under Shift only where the shifted one carries nothing of its own.
    bool typable(const LentKey& key, int level) const;
    bool isRead(const Level& level, std::chrono::milliseconds now) const;
    // Whether a program may still be looking up a key typed into it before: the focused one, or one
    // that cannot tell. A keymap change that reaches a program while it refreshes its own copy may be
    // lost there (Xlib forgets it), so none is made meanwhile.
    bool mayBeReading(const Level& level, unsigned long reader, std::chrono::milliseconds now) const;
    // The programs that take pings and have still to read lent keys typed into them, each with the
    // count of lent-key presses when the last of those was typed.
    std::map<unsigned long, quint64> unreadByProgram() const;
    // Programs whose window is gone read nothing more: the keys typed into them are free.
    void forgetGone();
    // Pings programs that take pings and have not yet been asked about the lent keys typed into them.
    void pingUnread();
    // Gives every lent key its empty symbols back, now.
    void giveBackAll();
    // The window that answers pings for the program with the keyboard focus (_NET_WM_PING), or 0.
    unsigned long focusedReader();
    // Pings `reader`. It answers in turn with its other events, so its answer means it has read
    // every key typed before.
    void ping(unsigned long reader);
    // Takes the answers that have come.
    void hearAnswers();
    // Waits until `done` or the time `deadline` gives, hearing answers meanwhile; where `stoppable`,
    // not at all once a stop is raised.
    Waited waitFor(const std::function<bool()>& done,
                   const std::function<std::chrono::steady_clock::time_point()>& deadline, bool stoppable);

    Clock clock;
    std::chrono::milliseconds settle;
    std::string display;
    const StopNotice* stop;
    std::unique_ptr<XConnection> x;
    std::unique_ptr<LentKeyRecord> lentRecord; // over `x`
    std::set<int> keys;
    std::set<int> buttons;
    std::map<unsigned, int> holds; // X keycode -> wire keys holding it
    std::vector<LentKey> lent;
    int perKeycode = 0;      // symbols per key in the keymap the running text read
    bool shiftLevel = false; // the running text may type shifted levels: neither Shift nor Lock is on
    quint64 lentTypings = 0;
    std::map<unsigned long, Reader> readers;
    std::map<long, PingOut> pingsOut; // by ping id
    std::unique_ptr<XConnection> pongs;
    std::unique_ptr<QSocketNotifier> pongArrival;
    bool listening = false; // the listener hears the root window's client messages
    long pings = 0;
    QPointF position;
    std::optional<std::chrono::milliseconds> lastClick;
    QPointF lastClickPoint;
    int lastClickButton = -1;
    qint64 clicks = 0;
    double scrollRemainder[2] = {0, 0};
};

} // namespace vld
