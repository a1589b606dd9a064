#include "X11Input.h"

#include "DesktopFailure.h"
#include "DesktopGeometry.h"
#include "DisplayLock.h"
#include "KeyTable.h"
#include "KeyboardLift.h"
#include "NumericChecks.h"
#include "SessionBus.h"
#include "StopNotice.h"
#include "XConnection.h"

#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>
#include <map>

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
enum class Refusal { notResponding, heldElsewhere, noKey, gaveWay, busy };

} // namespace

X11Input::X11Input(Clock clock, std::chrono::milliseconds settle, std::string display, const StopNotice* stop,
                   const Backlog* backlog)
    : clock(clock ? std::move(clock) : Clock([] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now().time_since_epoch());
      })),
      display(display), watch(this->clock, settle, display, stop, backlog), lent(watch) {}

X11Input::~X11Input() {
    giveBack();
}

void X11Input::giveBack() {
    if (!x || x->lost()) {
        lent.clear();
        return;
    }
    if (!lent.empty()) {
        if (!lock->tryTake()) {
            return; // left for the next helper, as the record tells
        }
        lent.giveBack(x->display(), record->others());
        lock->release();
    }
    writeRecord();
}

XConnection* X11Input::connection() {
    if (x && x->lost()) {
        lock.reset();
        record.reset();
        x.reset();
        lent.clear();
        watch.reset();
    }
    if (!x) {
        x = XConnection::open(display.empty() ? nullptr : display.c_str());
        if (x) {
            record = std::make_unique<HelperRecord>(*x);
            lock = std::make_unique<DisplayLock>(*x);
            watch.setToken(record->token());
            // Whatever the watch learns of programs reading shows in the record at once: should this
            // helper end, the next one knows which keys may be given another symbol.
            watch.onChange([this] { writeRecord(); });
            // Keys and buttons stay down on the server when the connection that pressed them breaks;
            // a new connection lets them go before anything else is sent.
            letGo();
            tidyUp();
        }
    }
    return x.get();
}

HelperRecord::State X11Input::held() const {
    HelperRecord::State state;
    for (const auto& [keycode, count] : holds) {
        state.heldKeys.push_back(keycode);
    }
    for (const int button : buttons) {
        state.heldButtons.push_back(xButton(button));
    }
    return state;
}

HelperRecord::State X11Input::state() const {
    HelperRecord::State state = held();
    state.typing = typing;
    state.lift = lifted;
    state.keys = lent.recorded();
    state.unanswered = watch.unanswered();
    return state;
}

void X11Input::writeRecord() {
    if (record && x && !x->lost()) {
        record->write(state());
    }
}

std::set<unsigned> X11Input::heldByHelpers(const std::vector<HelperRecord::Entry>& others,
                                           std::vector<unsigned> HelperRecord::State::*list) const {
    const std::vector<unsigned> own = held().*list;
    std::set<unsigned> all(own.begin(), own.end());
    for (const HelperRecord::Entry& entry : others) {
        if (entry.running) {
            all.insert((entry.state.*list).begin(), (entry.state.*list).end());
        }
    }
    return all;
}

std::vector<HelperRecord::Entry> X11Input::tidyUp() {
    const bool hadLock = lock->held();
    if (x->lost() || !lock->tryTake()) {
        return {}; // the helper that holds it tidies up
    }
    Display* dpy = x->display();
    std::vector<HelperRecord::Entry> others = record->others();
    const std::set<unsigned> held = heldByHelpers(others, &HelperRecord::State::heldKeys);
    const std::set<unsigned> heldButtons = heldByHelpers(others, &HelperRecord::State::heldButtons);
    for (HelperRecord::Entry& entry : others) {
        HelperRecord::State& left = entry.state;
        if (entry.running ||
            (left.heldKeys.empty() && left.heldButtons.empty() && !left.typing && !left.lift)) {
            continue;
        }
        char down[32] = {};
        XQueryKeymap(dpy, down);
        // What it held down goes up, but for what a running helper holds too. Ended in the middle of a
        // text, a key of it may be down still: every key down goes up.
        for (unsigned keycode = 8; keycode < 256; ++keycode) {
            const bool itsOwn = left.typing ? keyDown(down, keycode)
                                            : std::find(left.heldKeys.begin(), left.heldKeys.end(),
                                                        keycode) != left.heldKeys.end();
            if (itsOwn && !held.count(keycode)) {
                XTestFakeKeyEvent(dpy, keycode, False, CurrentTime);
            }
        }
        for (const unsigned button : left.heldButtons) {
            if (!heldButtons.count(button)) {
                XTestFakeButtonEvent(dpy, button, False, CurrentTime);
            }
        }
        // The locks and group it lifted for its text come back, and the keys it let go that running
        // helpers hold go down again.
        if (left.lift) {
            KeyboardLift::putBack(*x, *left.lift);
            for (const unsigned keycode : left.lift->released) {
                if (held.count(keycode) && !keyDown(down, keycode)) {
                    XTestFakeKeyEvent(dpy, keycode, True, CurrentTime);
                }
            }
        }
        left.heldKeys.clear();
        left.heldButtons.clear();
        left.typing = false;
        left.lift.reset();
        // Its lent keys are left for the next text, which knows when their programs have read them.
        record->rewrite(entry, left);
    }
    XSync(dpy, False);
    if (!hadLock) {
        lock->release();
    }
    return others;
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
        if (buttons.insert(button).second) {
            writeRecord();
        }
        mouse(button, true, point);
    } else if (action == "up") {
        postButton(button, false);
        if (buttons.erase(button)) {
            writeRecord();
        }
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
            // On the display before the key goes down: should this helper end, the next lets it go.
            writeRecord();
        }
        postKey(keycode, true);
        if (keycode) {
            keyPresses = ++presses;
            keyPressedAt = clock();
        }
    } else {
        if (keys.erase(code) && keycode) {
            --holds[keycode];
        }
        // Command and Control share one X key: it goes up with the last wire key that holds it.
        if (keycode && holds[keycode] <= 0) {
            holds.erase(keycode);
            postKey(keycode, false);
            writeRecord();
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
    qsizetype units = 0; // UTF-16 units of the code points typed
    try {
        // One helper types at a time on a display.
        takeLock();
        struct Unlock {
            X11Input& input;
            ~Unlock() {
                input.watch.allowExposures(false);
                if (input.x && !input.x->lost()) {
                    input.writeRecord();
                }
                input.lock->release();
            }
        } unlock{*this};
        watch.allowExposures(true);
        typeText(text.toUcs4(), units);
    } catch (const Refusal& refusal) {
        const QString reason =
            refusal == Refusal::notResponding ? QStringLiteral("The focused program is not responding")
            : refusal == Refusal::heldElsewhere
                ? QStringLiteral("The keys for text are held for a program that is not responding")
            : refusal == Refusal::gaveWay ? QStringLiteral("Typing gave way to the input sent after the text")
            : refusal == Refusal::busy    ? QStringLiteral("Another helper is typing text on this display")
                                       : QStringLiteral("No free key is left to type text on this display");
        throw DesktopFailure(QStringLiteral("%1: typed %2 of %3 characters")
                                 .arg(reason)
                                 .arg(wholeCharacters(text, units))
                                 .arg(wholeCharacters(text, text.size())));
    }
}

void X11Input::takeLock() {
    if (lock->tryTake()) {
        return;
    }
    const auto limit = std::chrono::steady_clock::now() + responseWait;
    const ReaderWatch::Waited waited = watch.waitFor(
        *x, [this] { return lock->tryTake(); }, [&] { return limit; }, true);
    if (waited == ReaderWatch::Waited::stopped) {
        throw DesktopStopped();
    }
    if (waited == ReaderWatch::Waited::crowded) {
        throw Refusal::gaveWay;
    }
    if (!lock->held()) {
        throw Refusal::busy;
    }
}

void X11Input::typeText(const QList<uint>& codePoints, qsizetype& units) {
    Display* dpy = x->display();
    // What a helper that ended without undoing it left on the display is undone first. The display's
    // lock is held here, so the records it gives are as they are.
    const std::vector<HelperRecord::Entry> others = tidyUp();
    // Typed as with nothing held or locked and the first group: what the keys type then is known. The
    // record tells the next helper what to put back should this one end meanwhile.
    const std::set<unsigned> heldBefore = heldByHelpers(others, &HelperRecord::State::heldKeys);
    struct Unlift {
        X11Input& input;
        ~Unlift() {
            input.lifted.reset();
            input.typing = false;
        }
    } unlift{*this};
    KeyboardLift lift(*x);
    lifted = lift.planned();
    typing = true;
    writeRecord();
    std::optional<std::set<unsigned>> heldAfter;
    lift.apply([&](unsigned keycode) {
        // Held by a helper when the text began: down again only while a running helper holds it. Held
        // at the machine: down again, as nothing tells that the person let go meanwhile.
        if (!heldAfter) {
            heldAfter = heldByHelpers(record->others(), &HelperRecord::State::heldKeys);
        }
        return !heldBefore.count(keycode) || heldAfter->count(keycode);
    });

    const unsigned long reader = watch.focused(*x);
    // Keys another helper took, and the programs that may still read them, as the records tell; keys
    // a helper that ended left lent become this helper's.
    std::map<unsigned long, std::pair<unsigned, bool>> ownKey;
    const std::chrono::milliseconds now = clock();
    std::map<unsigned long, std::optional<LentKeys::Reading>> adopted; // by recorded window
    lent.survey(
        dpy, others,
        [&](unsigned long window) {
            auto [known, added] = adopted.try_emplace(window);
            if (added) {
                // A press of its own, typed now: once the program has read it, it has read
                // whatever other helpers typed into it before.
                const unsigned long program = watch.reader(*x, window);
                if (watch.program(program)) {
                    watch.typed(program, ++presses, now);
                    known->second = LentKeys::Reading{program, watch.program(program), presses, now};
                }
            }
            return known->second;
        },
        ownKey);
    std::vector<HelperRecord::Unanswered> asked;
    for (const HelperRecord::Entry& entry : others) {
        asked.insert(asked.end(), entry.state.unanswered.begin(), entry.state.unanswered.end());
    }
    watch.takeUnanswered(*x, asked);
    // This helper's record lists the keys it took over before the ended helpers' records go.
    writeRecord();
    for (const HelperRecord::Entry& entry : others) {
        if (!entry.running) {
            record->remove(entry);
        }
    }
    const unsigned shift = XKeysymToKeycode(dpy, XK_Shift_L);
    // Where something could not be lifted, the keyboard's own keys may type otherwise: every
    // character goes on a lent key, each of whose levels reads as itself under Shift and Lock alike.
    if (!lift.plain() || !shift) {
        ownKey.clear();
    }
    lent.setShiftLevel(shift && !lift.shifted());
    watch.greet(reader);
    watch.hear();
    // What key requests typed went to the program that has the focus now, most likely. One that
    // answers by drawing is to have read them before the keymap changes under it.
    if (keyPresses && watch.sign(reader) == ReaderWatch::Sign::drawn) {
        watch.typed(reader, keyPresses, keyPressedAt);
    }
    // However typing ends, the programs are asked to say when they have read what was typed into them:
    // a later text need not wait for them then.
    struct AskLater {
        X11Input& input;
        unsigned long reader;
        ~AskLater() {
            if (input.x && !input.x->lost()) {
                XSync(input.x->display(), False);
                input.watch.ask(*input.x);
                input.watch.finishExposures(*input.x, reader);
                input.watch.prune();
            }
        }
    } askLater{*this, reader};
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
        std::optional<LentKeys::Place> place;
        qsizetype units; // UTF-16 units of its code points
    };
    std::vector<Step> batch;
    std::vector<LentKeys::Place> batched; // the lent levels the batch is still to type
    auto typeBatch = [&] {
        if (lent.writesWaiting()) {
            // On the display before the keys take their symbols, for the next helper should this one
            // end without giving them back.
            writeRecord();
            lent.write(dpy);
        }
        std::vector<std::pair<LentKeys::Place, quint64>> typed; // with the count of its press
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
            ++presses;
            if (step.place) {
                typed.emplace_back(*step.place, presses);
                watch.typed(reader, presses, clock());
                watch.askAlong(*x, reader, pingEvery);
            }
        }
        if (!batch.empty()) {
            // What a program that can give no sign has read is guessed from when the server had the
            // presses.
            XSync(dpy, False);
            const std::chrono::milliseconds at = clock();
            for (const auto& [place, press] : typed) {
                lent.typed(place, reader, watch.program(reader), press, at);
            }
            watch.typed(reader, presses, at);
            // The programs that may still read them, for the next helper should this one end.
            writeRecord();
        }
        batch.clear();
        batched.clear();
    };
    for (qsizetype at = 0; at < codePoints.size(); ++at) {
        char32_t codePoint = codePoints[at];
        qsizetype codeUnits = codePoint > 0xffff ? 2 : 1;
        // A carriage return, alone or before a line feed, is one line break: one Return.
        if (codePoint == '\r') {
            codePoint = '\n';
            if (at + 1 < codePoints.size() && codePoints[at + 1] == '\n') {
                ++at;
                ++codeUnits;
            }
        }
        const unsigned long keysym = keysymFor(codePoint);
        if (const auto own = ownKey.find(keysym); own != ownKey.end()) {
            batch.push_back({own->second.first, own->second.second, std::nullopt, codeUnits});
            continue;
        }
        watch.hear();
        std::optional<LentKeys::Place> place = lent.carrying(keysym, reader);
        // Any other symbol needs a keymap change, made only once the program typed into has read
        // every key typed before (it may be looking them up meanwhile).
        if (!place && watch.caughtUp(reader)) {
            place = lent.lend(keysym, reader, batched);
        }
        if (!place) {
            typeBatch();
            place = lendAgain(keysym, reader);
        }
        batch.push_back({lent.keycode(*place), place->level == 1, place, codeUnits});
        if (std::find(batched.begin(), batched.end(), *place) == batched.end()) {
            batched.push_back(*place);
        }
    }
    typeBatch();
}

LentKeys::Place X11Input::lendAgain(unsigned long keysym, unsigned long reader) {
    // The keys typed before are read first. A program looks a key up when it reads the event, which
    // may be well after the server has passed it on, so waiting for the server is not enough.
    auto settled = [&] { return watch.caughtUp(reader); };
    auto endWait = [](ReaderWatch::Waited waited) {
        if (waited == ReaderWatch::Waited::stopped) {
            throw DesktopStopped();
        }
        if (waited == ReaderWatch::Waited::crowded) {
            throw Refusal::gaveWay;
        }
    };
    // How long a program is waited for: one that can tell as long as it may take to answer, one that
    // cannot until its keys have settled, or, while it is seen not to read, as long again.
    auto dueFrom = [&](unsigned long program, ReaderWatch::TimePoint began, std::chrono::milliseconds start) {
        if (watch.canTell(program)) {
            return std::max(began, watch.heard(program)) + responseWait;
        }
        const ReaderWatch::TimePoint settledAt = began + (watch.settledAt(program) - start);
        return watch.held(program) ? std::max(settledAt, began + responseWait) : settledAt;
    };
    watch.hear();
    if (!settled()) {
        watch.ask(*x);
        const auto began = std::chrono::steady_clock::now();
        const std::chrono::milliseconds start = clock();
        endWait(watch.waitFor(
            *x, settled, [&] { return dueFrom(reader, began, start); }, true));
        if (!settled()) {
            throw Refusal::notResponding;
        }
    }
    const std::vector<LentKeys::Place> none;
    std::optional<LentKeys::Place> place = lent.carrying(keysym, reader);
    if (!place) {
        place = lent.lend(keysym, reader, none);
    }
    if (place) {
        return *place;
    }
    // Every level is held for other programs that have still to read it. They are waited for as long
    // as the oldest question put to them has not gone unanswered for long (those that cannot tell
    // until their keys have settled).
    watch.ask(*x);
    const std::vector<unsigned long> holders = lent.holders(reader);
    if (holders.empty()) {
        throw Refusal::noKey;
    }
    const auto began = std::chrono::steady_clock::now();
    const std::chrono::milliseconds start = clock();
    std::optional<ReaderWatch::TimePoint> due = watch.answersDueFromOthers(reader, responseWait);
    for (const unsigned long holder : holders) {
        if (!watch.canTell(holder)) {
            due = std::max(due.value_or(began), dueFrom(holder, began, start));
        }
    }
    endWait(watch.waitFor(
        *x,
        [&] {
            place = lent.lend(keysym, reader, none);
            return place.has_value();
        },
        [&] { return due.value_or(began); }, true));
    if (!place) {
        throw lent.holders(reader).empty() ? Refusal::noKey : Refusal::heldElsewhere;
    }
    return *place;
}

void X11Input::shutdown() {
    release();
    if (!lent.empty() && x && !x->lost()) {
        // The keys go back under the display's lock, once the programs have read them or after the
        // short wait the shutdown allows, whatever the programs do. A stop cannot cut it shorter.
        // Without the lock they are left for the next helper, as the record tells.
        const auto limit = std::chrono::steady_clock::now() + shutdownWait;
        if (watch.waitFor(
                *x, [this] { return lock->tryTake(); }, [&] { return limit; }, false) ==
            ReaderWatch::Waited::done) {
            watch.allowExposures(true);
            XSync(x->display(), False);
            watch.ask(*x);
            watch.waitFor(
                *x, [this] { return lent.allRead(); }, [&] { return limit; }, false);
            watch.allowExposures(false);
        }
    }
    giveBack();
    watch.prune();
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
    // What helpers that ended left held goes up too.
    tidyUp();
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
    writeRecord();
}

} // namespace vld
