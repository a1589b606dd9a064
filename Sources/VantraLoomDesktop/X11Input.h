#pragma once

#include "DesktopInput.h"
#include "DialogWatch.h"
#include "FocusGuard.h"
#include "HelperRecord.h"
#include "KeyboardHolder.h"
#include "LentKeys.h"
#include "ReaderWatch.h"
#include "XConnection.h"

#include <QList>
#include <QPointF>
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
struct _XkbStateRec;

namespace vld {

class Backlog;
class DisplayLock;
class HeldKeys;
class KeyProbe;
class KeyboardLift;
class StopNotice;

// Synthetic input through the XTest extension. It keeps the held keys and buttons, so everything it
// pressed can be let go, and the click sequence of its presses.
class X11Input : public DesktopInput {
public:
    using Clock = std::function<std::chrono::milliseconds()>;
    static constexpr std::chrono::milliseconds doubleClickInterval{400};
    // How long the shutdown waits at most for the display's lock and for programs to read what lent
    // keys typed, before the keys whose programs have not go to the record for the next helper.
    static constexpr std::chrono::milliseconds closeWait{1500};
    // How long a text waits for another helper's text on the display to end, and for keys held at the
    // keyboard to be let go. (How long it waits for a program's sign of reading: ReaderWatch::giveUpAt.)
    static constexpr std::chrono::milliseconds responseWait = ReaderWatch::responseWait;
    // During a text that needs keys again, a program that takes pings is pinged after every so many
    // presses: its answers show how far it has read, and that it still reads. A text the keys carry
    // asks nothing before its end.
    static constexpr quint64 askEvery = 8;
    // During a text, which program gets the keys is looked at before every so many presses: a text
    // stops once they would go to another program. The keyboard's state and the focus are looked at
    // with the server held until they are typed, the focus set so that they go nowhere should their
    // window end meanwhile.
    static constexpr quint64 focusEvery = 8;
    // While another client holds the keyboard, a text asks this often whether it still does.
    static constexpr std::chrono::milliseconds grabAskedEvery{10};
    // How long after a click of its own into a window a text waits at most for the focus to follow
    // the click there, as the window manager moves it; where the window manager is seen behind, as
    // long as for a program that does not answer.
    static constexpr std::chrono::milliseconds clickFollowedWithin{1000};

    // Half a second that a busy program may take before it reads its events, and as much again for a
    // loaded machine: between texts, keys typed this long ago into a program on this machine that can
    // give no sign of reading count as read.
    static constexpr std::chrono::milliseconds defaultSettle{1000};

    // `clock` defaults to the monotonic clock. `settle`: as above. `display` empty: the one DISPLAY names.
    // `stop`, where given, cuts a request's waits short once raised; `backlog`, where given, once requests
    // pile up behind it.
    explicit X11Input(Clock clock = {}, std::chrono::milliseconds settle = defaultSettle,
                      std::string display = {}, const StopNotice* stop = nullptr,
                      const Backlog* backlog = nullptr);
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
    // A text under way: the program it types into, and how far it has got.
    struct Text {
        unsigned long reader = 0;  // the program typed into, as the watch knows it
        std::uint64_t program = 0; // which program that is
        unsigned long client = 0;  // the client whose window gets the keys
        unsigned long target = 0;  // the window last seen getting the keys
        unsigned long top = 0;     // the top-level window the keys went to as the text began
        unsigned shift = 0;        // the Shift key's keycode
        std::map<unsigned long, std::pair<unsigned, bool>> ownKey; // symbols on the keyboard's own keys
        qsizetype units = 0;                                       // UTF-16 units of the code points typed
        // Of those, the ones that reached the program, as the checks of its window tell: it outlived
        // the round they went in, or was there still as the key before them went.
        qsizetype delivered = 0;
        bool xkb = false;    // the keyboard has XKB's groups
        int lockedGroup = 0; // the group the person locked: each key is latched from it
        int ownGroups = 1;   // the person's layouts: the groups of the keyboard's own keys
        // The keyboard's state as the text found it once lifted: its keys type as planned while the
        // state stays so.
        unsigned baseMods = 0;
        unsigned latchedMods = 0;
        unsigned lockedMods = 0;
        int baseGroup = 0;
        KeyboardLift* lift = nullptr;
        std::vector<qsizetype> roundUnits; // `units` after each key of the last round
        // While a client holds the keyboard or the pointer: what the program shows of its own popups,
        // looked at before each round, and the windows its keys were seen to go to, whether inside
        // `top`.
        bool grabsAbout = false;
        KeyboardHolder::Popup popup = KeyboardHolder::Popup::none;
        unsigned long popupWindow = 0;
        // The pointer lies on that popup: a program's popup that the button held opened there (a
        // terminal's menu opens under the pointer) rather than one beside it (a tooltip).
        bool pointerOnPopup = false;
        // The pointer held at the last round's look, and one held since that the program may not have
        // read the press of yet: a press opens a terminal's menu only once its program reads it.
        bool pointerHeld = false;
        bool pressUnread = false;
        std::map<unsigned long, bool> inside;
        std::vector<unsigned long> unplaced; // seen, not yet known to lie inside `top` or not
        // The grab changes the guard had heard (FocusGuard::grabChanges) as the popups were last
        // looked at; and where the server told after that look that the keys reach the program, the
        // same count: while it stays so, the answer stands, and is not asked again.
        std::uint64_t lookedAt = 0;
        std::optional<std::uint64_t> reachesSince;
        bool afterReturn = false; // the last round ended with a Return
    };
    // Where the keys go while a client holds the keyboard or the pointer, as a round's hold finds it:
    // to the program (its own grab, or a pointer held apart from a menu), elsewhere (another program,
    // another window of its own, its menu), to the program but its menu holding the pointer, which
    // reads no key, or not known yet (looked at outside the hold, then asked again).
    enum class Grabbed { program, elsewhere, pointerMenu, lookAgain };
    // What the keyboard's state says of the keys a text is to type now: a lock turned over since
    // (`relocked`) changes nothing the text types once it is lifted too.
    enum class Keyboard { asPlanned, held, switched, relocked };
    // A character waiting in a batch: typed once every key the batch lends has its symbol.
    struct Step {
        unsigned keycode;
        bool shifted;
        int group; // the keyboard group it is typed in
        std::optional<LentKeys::Place> place;
        qsizetype units; // UTF-16 units of its code points
        bool isReturn = false;
    };

    XConnection* connection();
    void requireTrusted();
    // Posts the release of everything held on the open connection.
    void letGo();
    // Writes what this helper has changed on the display to its record there.
    void writeRecord();
    // Writes the lent keys' new symbols, listed in the record first: should this helper end in between,
    // the next one finds the keys as the record says (what they show until the change is made).
    void writeKeys();
    // Finishes what helpers that ended left, where the display's lock is free (or held already): lets
    // go of what they held and pressed, puts back what they lifted, takes over their lent keys until
    // the programs have read them, and asks the programs their exposures may still wait at. Returns
    // the other helpers' records as they are then.
    std::vector<HelperRecord::Entry> tidyUp();
    // Waits for the display's lock, as long as another helper's text may take.
    void takeLock();
    // The text's characters, typed under the display's lock; `units` counts the UTF-16 units typed.
    void typeText(const QList<uint>& codePoints, qsizetype& units);
    // Types the characters, in batches of keys that have their symbols.
    void typeCharacters(Text& text, const QList<uint>& codePoints);
    // Lets go of held keys and lifts locks for the text, as `lift` plans, the record telling first.
    void applyLift(KeyboardLift& lift, const std::vector<HelperRecord::Entry>& others);
    // Reads the keys lent on the display as the records tell, taking over those of ended helpers.
    // Printable ASCII, Return and Tab the keyboard has go to `ownKey`.
    void surveyKeys(const std::vector<HelperRecord::Entry>& others,
                    std::map<unsigned long, std::pair<unsigned, bool>>& ownKey);
    // Types the batch of characters whose keys have their symbols, looking at the focus as it goes;
    // `askAlong`: asking the program as it goes, as the keys are needed again after it.
    void typeBatch(Text& text, std::vector<Step>& batch, bool askAlong);
    // Whether the keyboard types the text's keys as planned now: the group the text began with locked,
    // nothing held or latched since, and the locks as lifted. A round trip; `seen` gets the state.
    Keyboard keyboard(const Text& text, _XkbStateRec* seen = nullptr);
    // Holds the server (`hold`) with the keyboard as planned and the focus set for a round of keys,
    // waiting a while where keys are held at the keyboard or the focus was set on the window anew,
    // lifting locks turned over meanwhile; throws where the layout was switched, keys stay held, or
    // the keys would go elsewhere.
    void holdKeyboard(Text& text, std::optional<XConnection::Hold>& hold);
    // Waits for the client that holds the keyboard to let go, until `limit`, asking every
    // `grabAskedEvery`; throws where it holds it still, or the wait was cut short. Where a key was held
    // as it began (`heldMods`: the modifiers the text's keys are typed with), its let-go has whose the
    // grab is asked again (`reaches`): a grab of the program's own ends the wait too.
    void awaitKeyboard(std::chrono::steady_clock::time_point limit, unsigned heldMods = 0,
                       const std::function<bool()>& reaches = {});
    // Waits for the client that holds the pointer to let go, as for the keyboard.
    void awaitPointer(std::chrono::steady_clock::time_point limit);
    // Waits until `letGo`, asked every `grabAskedEvery`, or `limit`; throws where it never was.
    void awaitLetGo(std::chrono::steady_clock::time_point limit, const std::function<bool()>& letGo);
    // Outside any hold, where a client holds the keyboard: whose grab it is, for keys to `target` of
    // `client` inside the top-level window `top`. Asked of the server (KeyProbe) where it can tell,
    // guessed from what shows where not (FocusGuard::judgeHolder). While a modifier key is held beyond
    // `heldMods` (a window switcher's Alt), nothing is sent: it is taken for another's.
    FocusGuard::Holder whoseGrab(unsigned long client, unsigned long target, unsigned long top,
                                 unsigned heldMods);
    // With the round's questions answered, inside its hold: where the keys go as a grab is about.
    Grabbed whileGrabbed(Text& text, Keyboard now);
    // Outside any hold, while a grab is about: looks at the program's popups, begins hearing where
    // keys go, and places the windows they were seen to go to. Where the server's last answer that
    // the keys reach the program stands (`Text::reachesSince`), only lets the reports go.
    void lookAround(Text& text);
    // The changes heard after which where the keys go while a client holds the keyboard is asked
    // again: those of the grab on the text's window (FocusGuard::grabChanges), and a window that came,
    // went, moved or was stacked anew on the screen. Reads what has come, without waiting for more.
    std::uint64_t grabChanges();
    // Outside any hold, once a client is seen holding the pointer: waits for the program's sign that
    // it has read what came before, the press among it, so that a menu the press opens shows to the
    // look after. A program that can give no sign is not waited for.
    void awaitPress(Text& text);
    // Where the locked group is one the text lent beyond the person's layouts (a switch from their
    // last layout, or back from their first, lands there), locks the one their layouts lead to from
    // the one they were on. `locked`: the locked group seen with the server held, if seen.
    void keepOwnGroup(const Text& text, std::optional<int> locked = std::nullopt);
    // The person's layout switches, heard as the server tells of each change of the locked group: each
    // step along the groups the keyboard has, the person's and those lent, is a step along their own.
    // Hears what Xlib has queued; between texts, a switch that landed on a group lent beyond the
    // person's layouts locks the one it leads to at once.
    void listenForSwitches();
    void hearSwitches();
    void followSwitches();
    // With the server held: where the locked group is one beyond the first `ownGroups`, and the
    // switches heard lead elsewhere, locks the one they lead to. Returns the locked group then.
    std::optional<int> lockSwitchedTo(int ownGroups);
    // The same, with what the watch has heard since; `delivered` counts the keys that reached it.
    bool focusStays(Text& text);
    // The same at the text's end; throws where the last round's window ended in it.
    void confirmDelivered(Text& text);
    // Whether the window outlived the last round, as the round trip since tells: its keys count as
    // delivered; else they went nowhere, and only those before count.
    bool lastRoundLived(Text& text);
    // Whether the keys typed so far reached the window the text began in, and keys typed now go to
    // it, the server's focus as it is now and the watch as it has heard: to the same program, inside
    // the same top-level window, which the focus never left meanwhile. Another window of the program
    // inside it is guarded from now on. Walks the window tree: never in a hold.
    bool keysReach(Text& text);
    // What this helper has changed on the display, as its record keeps it; of that, the keys and
    // buttons it holds down.
    HelperRecord::State state() const;
    HelperRecord::State held() const;
    // Keys (`list` = `heldKeys`) or buttons (`heldButtons`) held down by running helpers, this one
    // included.
    std::set<unsigned> heldByHelpers(const std::vector<HelperRecord::Entry>& others,
                                     std::vector<unsigned> HelperRecord::State::*list) const;
    void mouse(int button, bool down, QPointF point);
    // A text sent right after a click of this helper's into a window waits, a while at most, for
    // the focus to follow the click into it: the window manager moves it once it has seen the click.
    void followOwnClick();
    void postButton(int button, bool down);
    void postKey(unsigned keycode, bool down);

    // Where no text types: asks the programs with keys unread that no question asks yet, and gives
    // back the places beyond the keyboard's own groups whose programs have read them, so that the
    // person's layouts are theirs again between texts.
    void betweenTexts();
    bool leftBetweenTexts() const;
    static constexpr int maxTries = 30;
    // Gives this helper's lent keys whose programs have read them their empty symbols back, now, where
    // it holds the display's lock, and writes what is left to its record.
    void giveBack();
    // Waits until the text's program has read every key typed into it, asking it as it can be asked;
    // throws where it does not read them within the while it may take, or can give no sign of it.
    void awaitReading(Text& text);
    // Before the keys after a Return: waits until the program has read it, as a Return may close the
    // window the text began in.
    void awaitReturnRead(Text& text);
    // The text's characters off the keyboard wait for this: a place for `keysym` once the keys typed
    // before are read, or held elsewhere no longer. Throws where none can be had.
    LentKeys::Place lendAgain(unsigned long keysym, Text& text);

    Clock clock;
    std::string display;
    const StopNotice* stop;
    std::unique_ptr<XConnection> x;
    std::unique_ptr<HelperRecord> record; // over `x`
    std::unique_ptr<DisplayLock> lock;    // over `x`
    std::unique_ptr<FocusGuard> guard;    // over `x`: the focus for a running text
    std::unique_ptr<KeyProbe> probe;      // over `x`: where keys go while a client holds the keyboard
    std::unique_ptr<HeldKeys> heldKeys;   // over `x`: whether the keys a text let go are held still
    std::unique_ptr<DialogWatch> dialogs; // over `x`: a window the text's program shows beside its own
    std::set<int> keys;
    std::set<int> buttons;
    std::map<unsigned, int> holds; // X keycode -> wire keys holding it
    ReaderWatch watch;
    LentKeys lent;
    std::optional<HelperRecord::Lift> lifted; // what a running text lifted
    std::vector<unsigned> pressing;           // keys a running text may press
    quint64 presses = 0;    // key presses typed into programs, by texts and key requests alike
    quint64 keyPresses = 0; // the count at the last press of a key request
    std::chrono::milliseconds keyPressedAt{0};
    QPointF position;
    std::optional<std::chrono::milliseconds> lastClick;
    QPointF lastClickPoint;
    int lastClickButton = -1;
    qint64 clicks = 0;
    struct Click {
        std::chrono::steady_clock::time_point at;
        unsigned long top = 0; // the top-level window clicked into
    };
    std::optional<Click> ownClick; // the last press, until a text follows it
    double scrollRemainder[2] = {0, 0};
    int xkbEvent = -1;                         // the XKB extension's event code on `x`; -1: none heard
    int coreKeyboard = -1;                     // the device whose state changes are the person's
    std::optional<int> groupHeard;             // the locked group, as last heard of or looked at
    std::optional<int> switchedTo;             // of the person's layouts, the one their switches lead to
    std::unique_ptr<QSocketNotifier> switches; // on `x`
    bool typing = false;                       // a text is under way
    std::unique_ptr<QTimer> later;             // for betweenTexts
    int tries = 0;
};

} // namespace vld
