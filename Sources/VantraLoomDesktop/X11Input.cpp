#include "X11Input.h"

#include "DesktopFailure.h"
#include "DesktopGeometry.h"
#include "KeyTable.h"
#include "LentKeyRecord.h"
#include "NumericChecks.h"
#include "SessionBus.h"
#include "StopNotice.h"
#include "XConnection.h"

#include <QSocketNotifier>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>
#include <map>
#include <poll.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vld {
namespace {

constexpr qsizetype maxTextBytes = 16384;
constexpr int wheelStep = 40;

// Wire buttons 0, 1, 2 are left, right and middle: X buttons 1, 3, 2.
unsigned xButton(int button) {
    return button == 1 ? 3 : button == 2 ? 2 : 1;
}

// The desktop's own overview of its windows and workspaces, where it offers a call for one (GNOME
// Shell, KWin). Whether it opened is not known here: a desktop without one simply shows nothing.
// Neither is started for the call.
void showOverview() {
    SessionBus bus;
    if (!bus.setBoolean("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "OverviewActive", true,
                        SessionBus::Start::never)) {
        bus.callWithText("org.kde.kglobalaccel", "/component/kwin", "org.kde.kglobalaccel.Component",
                         "invokeShortcut", "Overview", SessionBus::Start::never);
    }
}

// Whether `map` (the keymap from `minKeycode` to `maxKeycode`, `perKeycode` symbols a key) still
// gives `keycode` the symbols lent to it, `plain` and `shifted` (NoSymbol: `plain` on every level): a
// new keymap may have given the key symbols of its own.
bool stillLent(const KeySym* map, int minKeycode, int maxKeycode, int perKeycode, unsigned keycode,
               unsigned long plain, unsigned long shifted) {
    const int code = static_cast<int>(keycode);
    if (!map || code < minKeycode || code > maxKeycode) {
        return false;
    }
    const KeySym* syms = map + (code - minKeycode) * perKeycode;
    return syms[0] == KeySym(plain) && (!shifted || (perKeycode > 1 && syms[1] == KeySym(shifted)));
}

// The symbol X programs expect for a code point: Return and Tab for a line break and a tab; below
// U+0100 the Latin-1 symbol, equal to the code point (plain Xlib programs turn the Unicode symbol of
// such a character into a Latin-1 byte, whatever the locale); above, the Unicode one.
unsigned long keysymFor(char32_t codePoint) {
    if (codePoint == '\n') {
        return XK_Return;
    }
    if (codePoint == '\t') {
        return XK_Tab;
    }
    if ((codePoint >= 0x20 && codePoint <= 0x7e) || (codePoint >= 0xa0 && codePoint <= 0xff)) {
        return codePoint;
    }
    return 0x01000000 + codePoint;
}

// The user-perceived characters that lie wholly within the first `units` UTF-16 units of `text`.
qsizetype wholeCharacters(const QString& text, qsizetype units) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    for (qsizetype at = finder.toNextBoundary(); at > 0 && at <= units; at = finder.toNextBoundary()) {
        ++count;
    }
    return count;
}

// Why a text stopped before its end.
enum class Refusal { notResponding, heldElsewhere, noKey };

} // namespace

X11Input::X11Input(Clock clock, std::chrono::milliseconds settle, std::string display, const StopNotice* stop)
    : clock(std::move(clock)), settle(settle), display(std::move(display)), stop(stop) {
    if (!this->clock) {
        this->clock = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
        };
    }
}

X11Input::~X11Input() {
    giveBackAll();
}

XConnection* X11Input::connection() {
    if (x && x->lost()) {
        lentRecord.reset();
        x.reset();
        lent.clear();
        readers.clear();
        pingsOut.clear();
    }
    if (!x) {
        x = XConnection::open(display.empty() ? nullptr : display.c_str());
        // Keys and buttons stay down on the server when the connection that pressed them breaks;
        // a new connection lets them go before anything else is sent.
        if (x) {
            lentRecord = std::make_unique<LentKeyRecord>(*x);
            letGo();
        }
    }
    return x.get();
}

bool X11Input::trusted() {
    XConnection* connection = this->connection();
    return connection && connection->hasXTest();
}

void X11Input::requireTrusted() {
    if (!trusted()) {
        throw DesktopFailure("Accessibility permission is required for VantraLoom Desktop");
    }
}

void X11Input::postButton(int button, bool down) {
    XTestFakeButtonEvent(x->display(), xButton(button), down, CurrentTime);
}

void X11Input::postKey(unsigned keycode, bool down) {
    if (keycode) {
        XTestFakeKeyEvent(x->display(), keycode, down, CurrentTime);
    }
}

void X11Input::pointer(const QJsonObject& request, const DesktopGeometry& geometry) {
    requireTrusted();
    const double px = finiteNumber(request.value("x"), "x", 0, 1);
    const double py = finiteNumber(request.value("y"), "y", 0, 1);
    const QPointF point = geometry.point(px, py);
    const QString action = request.value("action").isString() ? request.value("action").toString() : "move";
    if (action != "move" && action != "down" && action != "up" && action != "click") {
        throw DesktopFailure("Invalid pointer action");
    }
    const int button = static_cast<int>(integerNumber(valueOr(request.value("button"), 0), "button", 0, 2));
    position = point;
    Display* dpy = x->display();
    // A held button turns X motion into a drag by itself.
    XTestFakeMotionEvent(dpy, -1, static_cast<int>(std::lround(point.x())),
                         static_cast<int>(std::lround(point.y())), CurrentTime);
    if (action == "down") {
        buttons.insert(button);
        mouse(button, true, point);
    } else if (action == "up") {
        buttons.erase(button);
        postButton(button, false);
    } else if (action == "click") {
        mouse(button, true, point);
        postButton(button, false);
    }
    XSync(dpy, False);
}

void X11Input::mouse(int button, bool down, QPointF point) {
    if (down) {
        const std::chrono::milliseconds now = clock();
        const double distance = std::hypot(point.x() - lastClickPoint.x(), point.y() - lastClickPoint.y());
        if (button != lastClickButton || distance >= 4) {
            clicks = 1;
        } else if (!lastClick || now - *lastClick >= doubleClickInterval) {
            clicks = 1;
        } else {
            clicks = std::min<qint64>(clicks + 1, 3);
        }
        lastClick = now;
        lastClickPoint = point;
        lastClickButton = button;
    }
    postButton(button, down);
}

void X11Input::key(const QJsonObject& request) {
    requireTrusted();
    const int code = static_cast<int>(integerNumber(request.value("code"), "key code", 0, 127));
    if (!request.value("down").isBool()) {
        throw DesktopFailure("key down is required");
    }
    const bool down = request.value("down").toBool();
    const unsigned long keysym = keysymForCode(code);
    const unsigned keycode = keysym ? XKeysymToKeycode(x->display(), keysym) : 0;
    if (down) {
        if (keys.insert(code).second && keycode) {
            ++holds[keycode];
        }
        postKey(keycode, true);
    } else {
        if (keys.erase(code) && keycode) {
            --holds[keycode];
        }
        // Command and Control share one X key: it goes up with the last wire key that holds it.
        if (keycode && holds[keycode] <= 0) {
            holds.erase(keycode);
            postKey(keycode, false);
        }
    }
    XSync(x->display(), False);
}

void X11Input::text(const QString& text) {
    requireTrusted();
    if (text.toUtf8().size() > maxTextBytes) {
        throw DesktopFailure("Text is too large");
    }
    if (text.isEmpty()) {
        return;
    }
    Display* dpy = x->display();
    // Keys that a helper ended by a kill or a crash left lent are spare again.
    lentRecord->reclaimAbandoned();
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
    KeySym* map =
        XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &perKeycode);
    std::vector<unsigned> free;
    // Printable ASCII, Return and Tab the keyboard already has, on their plain or shifted level.
    std::map<unsigned long, std::pair<unsigned, bool>> ownKey;
    for (int keycode = minKeycode; map && keycode <= maxKeycode; ++keycode) {
        const KeySym* syms = map + (keycode - minKeycode) * perKeycode;
        if (std::all_of(syms, syms + perKeycode, [](KeySym sym) { return sym == NoSymbol; })) {
            free.push_back(static_cast<unsigned>(keycode));
        }
        for (int level = 0; level < std::min(perKeycode, 2); ++level) {
            const KeySym sym = syms[level];
            if (((sym >= 0x20 && sym <= 0x7e) || sym == XK_Return || sym == XK_Tab) && !ownKey.count(sym)) {
                ownKey[sym] = {static_cast<unsigned>(keycode), level == 1};
            }
        }
    }
    // A key lent before that shows other symbols now was taken back by a new keymap.
    std::erase_if(lent, [&](const LentKey& key) {
        return !stillLent(map, minKeycode, maxKeycode, perKeycode, key.keycode, key.levels[0].keysym,
                          key.levels[1].keysym);
    });
    if (map) {
        XFree(map);
    }
    // A held modifier or lock (Caps Lock) would change what a key of the map types; Shift and Lock
    // also what a key lent a symbol on each level types.
    XkbStateRec state{};
    const bool knownState = XkbGetState(dpy, XkbUseCoreKbd, &state) == Success;
    const unsigned shift = XKeysymToKeycode(dpy, XK_Shift_L);
    if (!knownState || state.mods != 0 || !shift) {
        ownKey.clear();
    }
    shiftLevel = knownState && shift && !(state.mods & (ShiftMask | LockMask));
    forgetGone();
    // The program the text goes to, looked up at its first character off the keyboard.
    std::optional<unsigned long> reader;
    // However typing ends, the programs that take pings are asked to say when they have read what was
    // typed into them: a later text need not wait for them then.
    struct AskLater {
        X11Input& input;
        ~AskLater() {
            if (input.x && !input.x->lost()) {
                XSync(input.x->display(), False);
                input.pingUnread();
            }
        }
    } askLater{*this};
    // Characters the keyboard has are typed on their own keys: a busy program that reads its keymap
    // late still finds the right symbol there. Line breaks and tabs are the Return and Tab keys, as
    // toolkits drop the characters' own symbols. Every other code point is typed on a lent key (one
    // keysym per X event: a character of several code points is typed as several keys).
    //
    // Keys are typed in batches: every key a batch lends gets its symbol before the first of them is
    // typed. A plain Xlib program that leaves keymap changes to Xlib looks a changed key up again at
    // its next key, and forgets a change that reaches it while it does so: lent one at a time, a key
    // would keep the symbol it had before.
    struct Step {
        unsigned keycode;
        bool shifted;
        std::optional<Place> place;
        qsizetype units; // UTF-16 units of its code point
    };
    std::vector<Step> batch;
    std::vector<Place> batched;          // the lent levels the batch is still to type
    std::vector<std::size_t> relabelled; // the keys among them whose symbols are still to be set
    qsizetype units = 0;                 // UTF-16 units of the code points typed
    auto typeBatch = [&] {
        // On the display before the keys take their symbols, for the next helper should this one end
        // without giving them back.
        if (!relabelled.empty()) {
            std::vector<LentKeyRecord::Key> keys;
            for (const LentKey& key : lent) {
                keys.push_back({key.keycode, key.levels[0].keysym, key.levels[1].keysym});
            }
            lentRecord->record(keys);
        }
        for (const std::size_t index : relabelled) {
            const LentKey& key = lent[index];
            std::vector<KeySym> syms(static_cast<std::size_t>(perKeycode), key.levels[0].keysym);
            for (std::size_t column = 1; key.levels[1].keysym && column < syms.size(); column += 2) {
                syms[column] = key.levels[1].keysym;
            }
            XChangeKeyboardMapping(dpy, static_cast<int>(key.keycode), perKeycode, syms.data(), 1);
        }
        relabelled.clear();
        std::vector<Place> typed;
        for (const Step& step : batch) {
            if (step.shifted) {
                postKey(shift, true);
            }
            postKey(step.keycode, true);
            postKey(step.keycode, false);
            if (step.shifted) {
                postKey(shift, false);
            }
            units += step.units;
            if (step.place) {
                Level& level = lent[step.place->key].levels[step.place->level];
                level.typing = ++lentTypings;
                level.reader = *reader;
                typed.push_back(*step.place);
                if (*reader && lentTypings - readers[*reader].pinged >= pingEvery) {
                    ping(*reader);
                }
            }
        }
        if (!typed.empty()) {
            // A key's settle counts from the moment the server has its press.
            XSync(dpy, False);
            const std::chrono::milliseconds now = clock();
            for (const Place& place : typed) {
                lent[place.key].levels[place.level].typed = now;
            }
        }
        batch.clear();
        batched.clear();
    };
    try {
        for (const char32_t codePoint : text.toUcs4()) {
            const unsigned long keysym = keysymFor(codePoint);
            const qsizetype codeUnits = codePoint > 0xffff ? 2 : 1;
            if (const auto own = ownKey.find(keysym); own != ownKey.end()) {
                batch.push_back({own->second.first, own->second.second, std::nullopt, codeUnits});
                continue;
            }
            if (!reader) {
                reader = focusedReader();
            }
            std::optional<Place> place = lendAtOnce(keysym, free, *reader, batched, relabelled);
            if (!place) {
                typeBatch();
                place = lendAgain(keysym, free, *reader, relabelled);
            }
            batch.push_back({lent[place->key].keycode, place->level == 1, place, codeUnits});
            if (std::find(batched.begin(), batched.end(), *place) == batched.end()) {
                batched.push_back(*place);
            }
        }
        typeBatch();
    } catch (const Refusal& refusal) {
        const QString reason =
            refusal == Refusal::notResponding ? QStringLiteral("The focused program is not responding")
            : refusal == Refusal::heldElsewhere
                ? QStringLiteral("The keys for text are held for a program that is not responding")
                : QStringLiteral("No free key is left to type text on this display");
        throw DesktopFailure(QStringLiteral("%1: typed %2 of %3 characters")
                                 .arg(reason)
                                 .arg(wholeCharacters(text, units))
                                 .arg(wholeCharacters(text, text.size())));
    }
}

std::optional<X11Input::Place> X11Input::lendAtOnce(unsigned long keysym, std::vector<unsigned>& free,
                                                    unsigned long reader, const std::vector<Place>& batched,
                                                    std::vector<std::size_t>& relabelled) {
    hearAnswers();
    const std::chrono::milliseconds now = clock();
    for (std::size_t index = 0; index < lent.size(); ++index) {
        for (int level = 0; level < 2; ++level) {
            const Level& lentLevel = lent[index].levels[level];
            if (lentLevel.keysym == keysym && typable(lent[index], level) &&
                available(lentLevel, reader, now)) {
                return Place{index, level};
            }
        }
    }
    // Any other symbol needs a keymap change, made only while no program may be looking keys up.
    std::optional<Place> oldest;
    for (std::size_t index = 0; index < lent.size(); ++index) {
        for (int level = 0; level < 2; ++level) {
            const Level& lentLevel = lent[index].levels[level];
            if (!lentLevel.keysym) {
                continue;
            }
            if (mayBeReading(lentLevel, reader, now)) {
                return std::nullopt;
            }
            const Place place{index, level};
            if (typable(lent[index], level) && available(lentLevel, reader, now) &&
                std::find(batched.begin(), batched.end(), place) == batched.end() &&
                (!oldest || lentLevel.typing < lent[oldest->key].levels[oldest->level].typing)) {
                oldest = place;
            }
        }
    }
    std::optional<Place> chosen;
    if (!free.empty()) {
        lent.push_back({free.back(), {}});
        free.pop_back();
        chosen = Place{lent.size() - 1, 0};
    } else if (oldest) {
        chosen = oldest;
    } else if (shiftLevel) {
        // The shifted level of a key whose plain one another program has still to read: that program
        // reads its presses, made without Shift, as before.
        for (std::size_t index = 0; index < lent.size() && !chosen; ++index) {
            const LentKey& key = lent[index];
            if (!key.levels[1].keysym && !available(key.levels[0], reader, now)) {
                chosen = Place{index, 1};
            }
        }
    }
    if (!chosen) {
        return std::nullopt;
    }
    lent[chosen->key].levels[chosen->level] = Level{keysym};
    if (std::find(relabelled.begin(), relabelled.end(), chosen->key) == relabelled.end()) {
        relabelled.push_back(chosen->key);
    }
    return chosen;
}

X11Input::Place X11Input::lendAgain(unsigned long keysym, std::vector<unsigned>& free, unsigned long reader,
                                    std::vector<std::size_t>& relabelled) {
    // The keys typed before are read first. A program looks a key up when it reads the event, which
    // may be well after the server has passed it on, so waiting for the server is not enough: the
    // program is asked whether it has read them, and where it cannot say (it takes no pings), they
    // keep their symbols for the settle after the last of them was typed.
    auto settled = [&] {
        const std::chrono::milliseconds now = clock();
        return std::none_of(lent.begin(), lent.end(), [&](const LentKey& key) {
            return mayBeReading(key.levels[0], reader, now) || mayBeReading(key.levels[1], reader, now);
        });
    };
    hearAnswers();
    if (!settled()) {
        quint64 lastTyping = 0;
        std::chrono::milliseconds lastTyped{0};
        const std::chrono::milliseconds now = clock();
        for (const LentKey& key : lent) {
            for (const Level& level : key.levels) {
                if (!mayBeReading(level, reader, now)) {
                    continue;
                }
                if (level.reader) {
                    lastTyping = std::max(lastTyping, level.typing);
                } else {
                    lastTyped = std::max(lastTyped, level.typed);
                }
            }
        }
        if (lastTyping && readers[reader].pinged < lastTyping) {
            ping(reader);
        }
        const auto began = std::chrono::steady_clock::now();
        const Waited waited = waitFor(
            settled,
            [&] {
                auto until = began + (lastTyped + settle - now);
                if (lastTyping) {
                    until = std::max(until, std::max(began, readers[reader].heard) + responseWait);
                }
                return until;
            },
            true);
        if (waited == Waited::stopped) {
            throw DesktopStopped();
        }
        if (!settled()) {
            throw Refusal::notResponding;
        }
    }
    const std::vector<Place> none;
    std::optional<Place> place = lendAtOnce(keysym, free, reader, none, relabelled);
    if (place) {
        return *place;
    }
    // Every level is held for other programs that have still to read it. Those that take pings are
    // asked, and waited for as long as their oldest question has not gone unanswered for long.
    pingUnread();
    auto heldElsewhere = [&] {
        const std::chrono::milliseconds now = clock();
        return std::any_of(lent.begin(), lent.end(), [&](const LentKey& key) {
            return std::any_of(std::begin(key.levels), std::end(key.levels), [&](const Level& level) {
                return level.keysym && level.reader && level.reader != reader && !isRead(level, now);
            });
        });
    };
    if (!heldElsewhere()) {
        throw Refusal::noKey;
    }
    std::optional<std::chrono::steady_clock::time_point> answerBy;
    for (const auto& [id, out] : pingsOut) {
        if (out.reader != reader) {
            answerBy = std::max(answerBy.value_or(out.sent), out.sent + responseWait);
        }
    }
    const Waited waited = waitFor(
        [&] {
            place = lendAtOnce(keysym, free, reader, none, relabelled);
            return place.has_value();
        },
        [&] { return answerBy.value_or(std::chrono::steady_clock::now()); }, true);
    if (waited == Waited::stopped) {
        throw DesktopStopped();
    }
    if (!place) {
        throw heldElsewhere() ? Refusal::heldElsewhere : Refusal::noKey;
    }
    return *place;
}

bool X11Input::available(const Level& level, unsigned long reader, std::chrono::milliseconds now) const {
    return level.keysym && (!level.typing || level.reader == reader || isRead(level, now));
}

bool X11Input::typable(const LentKey& key, int level) const {
    return level == 0 ? shiftLevel || !key.levels[1].keysym : shiftLevel;
}

bool X11Input::isRead(const Level& level, std::chrono::milliseconds now) const {
    if (!level.typing) {
        return true;
    }
    if (!level.reader) {
        return now >= level.typed + settle;
    }
    const auto program = readers.find(level.reader);
    return program == readers.end() || program->second.read >= level.typing;
}

bool X11Input::mayBeReading(const Level& level, unsigned long reader, std::chrono::milliseconds now) const {
    return level.keysym && (level.reader == reader || !level.reader) && !isRead(level, now);
}

std::map<unsigned long, quint64> X11Input::unreadByProgram() const {
    const std::chrono::milliseconds now = clock();
    std::map<unsigned long, quint64> lastTyped;
    for (const LentKey& key : lent) {
        for (const Level& level : key.levels) {
            if (level.keysym && level.reader && !isRead(level, now)) {
                lastTyped[level.reader] = std::max(lastTyped[level.reader], level.typing);
            }
        }
    }
    return lastTyped;
}

void X11Input::forgetGone() {
    Display* dpy = x->display();
    for (const auto& [reader, typing] : unreadByProgram()) {
        Window root = None;
        int at = 0;
        unsigned size = 0, depth = 0;
        x->takeError();
        const bool exists = XGetGeometry(dpy, reader, &root, &at, &at, &size, &size, &size, &depth);
        x->takeError();
        if (!exists) {
            readers[reader].read = lentTypings;
            std::erase_if(pingsOut,
                          [reader = reader](const auto& ping) { return ping.second.reader == reader; });
        }
    }
}

void X11Input::pingUnread() {
    for (const auto& [reader, typing] : unreadByProgram()) {
        if (readers[reader].pinged < typing) {
            ping(reader);
        }
    }
    // Programs with no key left to read are asked nothing more.
    std::erase_if(readers, [this](const auto& program) {
        return std::none_of(lent.begin(), lent.end(), [&](const LentKey& key) {
            return key.levels[0].reader == program.first || key.levels[1].reader == program.first;
        });
    });
    std::erase_if(pingsOut, [this](const auto& ping) { return !readers.count(ping.second.reader); });
    hearAnswers();
}

void X11Input::shutdown() {
    release();
    if (!lent.empty() && x && !x->lost()) {
        XSync(x->display(), False);
        pingUnread();
        // The keys go back once the programs have read them (those that take no pings once the keys
        // have settled), or after the short wait the shutdown allows, whatever the programs do. A stop
        // cannot cut it shorter.
        const auto limit = std::chrono::steady_clock::now() + shutdownWait;
        const std::chrono::milliseconds now = clock();
        bool answersAwaited = false;
        std::chrono::milliseconds lastTyped{0};
        for (const LentKey& key : lent) {
            for (const Level& level : key.levels) {
                if (level.keysym && !isRead(level, now)) {
                    if (level.reader) {
                        answersAwaited = true;
                    } else {
                        lastTyped = std::max(lastTyped, level.typed);
                    }
                }
            }
        }
        const auto settled = std::chrono::steady_clock::now() + (lastTyped + settle - now);
        waitFor(
            [this] {
                const std::chrono::milliseconds now = clock();
                return std::all_of(lent.begin(), lent.end(), [&](const LentKey& key) {
                    return isRead(key.levels[0], now) && isRead(key.levels[1], now);
                });
            },
            [&] { return answersAwaited ? limit : std::min(limit, settled); }, false);
    }
    giveBackAll();
}

void X11Input::giveBackAll() {
    if (lent.empty()) {
        return;
    }
    if (x && !x->lost()) {
        Display* dpy = x->display();
        int minKeycode = 0, maxKeycode = 0;
        XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
        int width = 0;
        KeySym* map =
            XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &width);
        if (map) {
            std::vector<KeySym> none(static_cast<std::size_t>(width), NoSymbol);
            for (const LentKey& key : lent) {
                // Symbols a new keymap gave the key meanwhile stay.
                if (stillLent(map, minKeycode, maxKeycode, width, key.keycode, key.levels[0].keysym,
                              key.levels[1].keysym)) {
                    XChangeKeyboardMapping(dpy, static_cast<int>(key.keycode), width, none.data(), 1);
                }
            }
            XFree(map);
        }
        XSync(dpy, False);
        lentRecord->erase();
    }
    lent.clear();
    readers.clear();
    pingsOut.clear();
    hearAnswers();
}
unsigned long X11Input::focusedReader() {
    Display* dpy = x->display();
    const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    // The focus may be on a window inside the one that speaks for the program.
    Window client = None;
    for (Window window = focus; window != None && window != PointerRoot && window != x->root();) {
        Atom* supported = nullptr;
        int count = 0;
        if (XGetWMProtocols(dpy, window, &supported, &count)) {
            const bool pingable = std::find(supported, supported + count, ping) != supported + count;
            XFree(supported);
            if (pingable) {
                client = window;
                break;
            }
        }
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned childCount = 0;
        if (!XQueryTree(dpy, window, &root, &parent, &children, &childCount)) {
            break;
        }
        if (children) {
            XFree(children);
        }
        window = parent;
    }
    if (client == None) {
        return 0;
    }
    // The answers go to the root window. A connection of its own hears them there, and only while
    // answers are awaited, so that this one does not collect every change of the screen's windows.
    // Without it nothing could be heard: the program counts as one that takes no pings.
    if (!pongs || pongs->lost()) {
        pongArrival.reset();
        pongs = XConnection::open(display.empty() ? nullptr : display.c_str());
        if (!pongs) {
            return 0;
        }
        pongArrival =
            std::make_unique<QSocketNotifier>(ConnectionNumber(pongs->display()), QSocketNotifier::Read);
        listening = false;
        QObject::connect(pongArrival.get(), &QSocketNotifier::activated, pongArrival.get(), [this] {
            hearAnswers();
            // The socket of a server that went away stays readable for good: watching it would
            // wake the helper again at once, for ever. The next text opens a new listener.
            if (pongs->lost()) {
                pongArrival->setEnabled(false);
            }
        });
    }
    return client;
}

void X11Input::ping(unsigned long reader) {
    Display* dpy = x->display();
    Reader& program = readers[reader];
    program.pinged = lentTypings;
    if (!listening) {
        // Toolkits send their answers with either of these masks (Qt: structure, GTK: substructure).
        XSelectInput(pongs->display(), pongs->root(), StructureNotifyMask | SubstructureNotifyMask);
        XSync(pongs->display(), False);
        listening = true;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = reader;
    event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "_NET_WM_PING", False));
    event.xclient.data.l[1] = ++pings;
    event.xclient.data.l[2] = static_cast<long>(reader);
    x->takeError();
    XSendEvent(dpy, reader, False, NoEventMask, &event);
    if (x->takeError() == BadWindow) {
        // The program's window is gone: nothing more will read what was typed into it.
        program.read = lentTypings;
        return;
    }
    pingsOut[pings] = {reader, lentTypings, std::chrono::steady_clock::now()};
}

void X11Input::hearAnswers() {
    if (!pongs || pongs->lost()) {
        return;
    }
    Display* listener = pongs->display();
    const Atom protocols = XInternAtom(listener, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(listener, "_NET_WM_PING", False);
    while (!pongs->lost() && XPending(listener)) {
        XEvent answer;
        XNextEvent(listener, &answer);
        if (answer.type != ClientMessage || answer.xclient.message_type != protocols ||
            answer.xclient.data.l[0] != static_cast<long>(ping)) {
            continue;
        }
        const auto answered = pingsOut.find(answer.xclient.data.l[1]);
        if (answered == pingsOut.end()) {
            continue;
        }
        // A program answers in turn: its earlier pings are answered with this one.
        const unsigned long reader = answered->second.reader;
        Reader& program = readers[reader];
        program.read = std::max(program.read, answered->second.typings);
        program.heard = std::chrono::steady_clock::now();
        std::erase_if(pingsOut, [reader, id = answered->first](const auto& out) {
            return out.second.reader == reader && out.first <= id;
        });
    }
    if (listening && pingsOut.empty() && !pongs->lost()) {
        XSelectInput(listener, pongs->root(), NoEventMask);
        XFlush(listener);
        listening = false;
    }
}

X11Input::Waited X11Input::waitFor(const std::function<bool()>& done,
                                   const std::function<std::chrono::steady_clock::time_point()>& deadline,
                                   bool stoppable) {
    stoppable = stoppable && stop;
    while (true) {
        if (stoppable && stop->raised()) {
            return Waited::stopped;
        }
        hearAnswers();
        if (done()) {
            return Waited::done;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto until = deadline();
        if (now >= until || x->lost()) {
            return Waited::gaveUp;
        }
        pollfd wanted[2] = {
            {pongs && !pongs->lost() && !pingsOut.empty() ? ConnectionNumber(pongs->display()) : -1, POLLIN,
             0},
            {stoppable ? stop->descriptor() : -1, POLLIN, 0},
        };
        poll(wanted, 2, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    }
}

void X11Input::scroll(const QJsonObject& request) {
    requireTrusted();
    const double dx = finiteNumber(valueOr(request.value("dx"), 0), "dx", -2000, 2000);
    const double dy = finiteNumber(valueOr(request.value("dy"), 0), "dy", -2000, 2000);
    // One wheel click per 40 pixels; what is left over counts towards the next request.
    const struct {
        double delta;
        unsigned positive, negative;
    } axes[2] = {{dy, 4, 5}, {dx, 6, 7}};
    for (int axis = 0; axis < 2; ++axis) {
        scrollRemainder[axis] += std::trunc(axes[axis].delta);
        const int steps = static_cast<int>(scrollRemainder[axis] / wheelStep);
        scrollRemainder[axis] -= steps * wheelStep;
        const unsigned button = steps > 0 ? axes[axis].positive : axes[axis].negative;
        for (int i = 0; i < std::abs(steps); ++i) {
            XTestFakeButtonEvent(x->display(), button, True, CurrentTime);
            XTestFakeButtonEvent(x->display(), button, False, CurrentTime);
        }
    }
    XSync(x->display(), False);
}

void X11Input::space(const QString& direction) {
    requireTrusted();
    release();
    if (direction == "overview") {
        showOverview();
        return;
    }
    if (direction != "previous" && direction != "next") {
        throw DesktopFailure("Invalid Space direction");
    }
    Display* dpy = x->display();
    const Atom currentDesktop = XInternAtom(dpy, "_NET_CURRENT_DESKTOP", False);
    bool supported = false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, x->root(), XInternAtom(dpy, "_NET_SUPPORTED", False), 0, 4096, False, XA_ATOM,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const Atom* atoms = reinterpret_cast<Atom*>(data);
        supported = std::find(atoms, atoms + count, currentDesktop) != atoms + count;
    }
    if (data) {
        XFree(data);
    }
    const long current = x->cardinalProperty(x->root(), "_NET_CURRENT_DESKTOP");
    const long desktops = x->cardinalProperty(x->root(), "_NET_NUMBER_OF_DESKTOPS");
    if (!supported || current < 0 || desktops < 1) {
        throw DesktopFailure("Space switching is not available on this desktop");
    }
    const long target = current + (direction == "next" ? 1 : -1);
    if (target < 0 || target >= desktops) {
        return; // at the first or last desktop: nothing to the side, as with the other platform
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = x->root();
    event.xclient.message_type = currentDesktop;
    event.xclient.format = 32;
    event.xclient.data.l[0] = target;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, x->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(dpy, False);
}

void X11Input::release() {
    if (!connection()) {
        keys.clear();
        buttons.clear();
        holds.clear();
        return;
    }
    letGo();
}

void X11Input::letGo() {
    if (holds.empty() && buttons.empty()) {
        keys.clear();
        return;
    }
    for (const auto& [keycode, count] : holds) {
        postKey(keycode, false);
    }
    holds.clear();
    keys.clear();
    for (int button : buttons) {
        postButton(button, false);
    }
    buttons.clear();
    XSync(x->display(), False);
}

} // namespace vld
