#pragma once

#include "DesktopInput.h"

#include <QPointF>
#include <QTimer>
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

class StopNotice;
class XConnection;

// Synthetic input through the XTest extension. It keeps the held keys and buttons, so everything it
// pressed can be let go, and the click sequence of its presses.
class X11Input : public DesktopInput {
public:
    using Clock = std::function<std::chrono::milliseconds()>;
    static constexpr std::chrono::milliseconds doubleClickInterval{400};
    // How long "release" waits for programs to read what lent keys typed before the keys go back all
    // the same.
    static constexpr std::chrono::milliseconds answerWait{2000};
    // The same once the helper is stopping: it ends soon, whatever the programs do.
    static constexpr std::chrono::milliseconds stoppingWait{250};
    // How long a text waits for the focused program to read the lent keys it needs again, counted from
    // the program's last answer: as long as window managers give a program before they call it not
    // responding. A program slow over many keys answers the pings sent while they were typed.
    static constexpr std::chrono::milliseconds responseWait{5000};
    // After a text, its lent keys keep their symbols until the program they typed into has read them,
    // or for this long: a busy program answers late, not never.
    static constexpr std::chrono::milliseconds lateAnswerWait{60000};
    // During a text, a program that takes pings is pinged after every so many lent keys: its answers
    // show how far it has read, and that it still reads.
    static constexpr quint64 pingEvery = 8;

    static constexpr std::chrono::milliseconds defaultSettle{50};

    // `clock` defaults to the monotonic clock. `settle` is how long a spare key keeps a symbol lent to
    // it for a text after it was typed where the focused program does not answer pings, so that a
    // program reading its events a little late still finds the symbol there. `display` empty: the
    // one DISPLAY names. `stop`, where given, cuts a request's waits short once raised; the shutdown's
    // own wait then stays short.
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

    // A spare key (one the keymap leaves without symbols) carrying a symbol of a text.
    struct LentKey {
        unsigned keycode;
        unsigned long keysym;
        std::chrono::milliseconds typed;
        quint64 typing = 0;       // the count of lent-key presses when it was last typed
        unsigned long reader = 0; // the window answering pings for the program it typed into; 0: none
    };
    // What a program that takes pings is known to have read.
    struct Reader {
        quint64 read = 0;                              // every lent-key press up to this count
        quint64 pinged = 0;                            // the count its last ping was sent at
        std::chrono::steady_clock::time_point heard{}; // its last answer
    };
    enum class Waited { done, gaveUp, stopped };
    enum class GiveBack {
        read,      // the keys whose programs have read them (or could not say so, after the settle)
        afterRead, // every key, once the programs have read them or after a short wait
        now,       // every key at once
    };

    // The index in `lent` of a key for `keysym` typed into the program `reader`, where one can be had
    // at once: one that carries it already, else a free one, else one read already that is not among
    // the keys `batched` still to be typed. A key that takes the symbol joins `relabelled`.
    std::optional<std::size_t> lendAtOnce(unsigned long keysym, std::vector<unsigned>& free,
                                          unsigned long reader, const std::vector<std::size_t>& batched,
                                          std::vector<std::size_t>& relabelled);
    // The index of the key typed longest ago, given `keysym` once the program has read every key typed
    // into it. Throws where none can be had.
    std::size_t lendAgain(unsigned long keysym, unsigned long reader);
    // Whether `key` may take a symbol for the program `reader`: a key that another program has still
    // to read keeps its symbol for that program alone.
    bool available(const LentKey& key, unsigned long reader) const;
    bool isRead(const LentKey& key) const;
    // Pings programs that take pings and have not yet been asked about the lent keys typed into them.
    void pingUnread();
    void giveBack(GiveBack which);
    // The earliest moment a lent key can go back without an answer, on the timer.
    void scheduleGiveBack();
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
    std::set<int> keys;
    std::set<int> buttons;
    std::map<unsigned, int> holds; // X keycode -> wire keys holding it
    std::vector<LentKey> lent;
    quint64 lentTypings = 0;
    std::map<unsigned long, Reader> readers;
    std::map<long, std::pair<unsigned long, quint64>> pingsOut; // id -> reader, lent-key presses before
    std::unique_ptr<XConnection> pongs;
    std::unique_ptr<QSocketNotifier> pongArrival;
    bool listening = false; // the listener hears the root window's client messages
    long pings = 0;
    QTimer giveBackTimer;
    QPointF position;
    std::optional<std::chrono::milliseconds> lastClick;
    QPointF lastClickPoint;
    int lastClickButton = -1;
    qint64 clicks = 0;
    double scrollRemainder[2] = {0, 0};
};

} // namespace vld
