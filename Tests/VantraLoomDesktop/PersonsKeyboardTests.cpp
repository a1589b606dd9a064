#include "DisplayRelay.h"
#include "HelperRecord.h"
#include "InputFixture.h"
#include "RealProgram.h"
#include "XConnection.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

using vldtest::carried;
using vldtest::han;
using vldtest::HelperProcess;
using vldtest::keyboard;
using vldtest::KeymapChanges;
using vldtest::latin1Letters;
using vldtest::readsAs;
using vldtest::RealProgram;
using vldtest::rootPropertyBytes;
using vldtest::typed;
using vldtest::typedBeforeStop;

namespace {

// Changes of the locked group, the layout the person chose and indicators show, as a program hears of
// them. The server tells a change once for each keyboard device: what counts is the group changing.
class LockedGroupChanges : public vldtest::XkbChanges {
public:
    LockedGroupChanges(const QString& display, int locked)
        : XkbChanges(
              display,
              [](Display* dpy) {
                  XkbSelectEventDetails(dpy, XkbUseCoreKbd, XkbStateNotify, XkbGroupLockMask,
                                        XkbGroupLockMask);
              },
              [locked](const XkbEvent& xkb) mutable {
                  if (xkb.any.xkb_type != XkbStateNotify || xkb.state.locked_group == locked) {
                      return false;
                  }
                  locked = xkb.state.locked_group;
                  return true;
              }) {}
};

// The person at the machine has layouts of their own, switched with Alt+Shift, and one of them
// locked; texts are typed meanwhile. The recorder has the focus.
struct PersonsKeyboard : vldtest::InputFixture {
    // Connected for the whole test: the server starts over, keymap and all, when its last client
    // leaves.
    std::unique_ptr<vld::XConnection> x = vld::XConnection::open(server.display().toLatin1().constData());

    Display* dpy() { return x->display(); }
    // The keyboard gets `layouts`, switched with Alt+Shift (`toggle`), and the first of them locked.
    void setLayouts(const QString& layouts, const QString& toggle = "grp:alt_shift_toggle") {
        QProcess setting;
        setting.start("setxkbmap",
                      {"-display", server.display(), "-layout", layouts, "-option", "", "-option", toggle});
        ASSERT_TRUE(setting.waitForFinished(10000));
        ASSERT_EQ(setting.exitCode(), 0);
        lockGroup(0);
        keymapAsFound = keyboard(server.display());
    }
    void lockGroup(int group) {
        XkbLockGroup(dpy(), XkbUseCoreKbd, static_cast<unsigned>(group));
        XSync(dpy(), False);
    }
    int lockedGroup() {
        XkbStateRec state{};
        XkbGetState(dpy(), XkbUseCoreKbd, &state);
        return state.locked_group;
    }
    // How many groups the keyboard has: what a layout switch steps through.
    int groups() {
        XkbDescPtr xkb = XkbGetMap(dpy(), 0, XkbUseCoreKbd);
        int count = 0;
        if (xkb && XkbGetControls(dpy(), XkbGroupsWrapMask, xkb) == Success && xkb->ctrls) {
            count = xkb->ctrls->num_groups;
        }
        if (xkb) {
            XkbFreeKeyboard(xkb, 0, True);
        }
        return count;
    }
    // Keys pressed by the person, through XTest as a keyboard's are.
    void press(std::initializer_list<KeySym> keys) {
        for (const KeySym key : keys) {
            XTestFakeKeyEvent(dpy(), XKeysymToKeycode(dpy(), key), True, CurrentTime);
        }
        for (auto key = std::rbegin(keys); key != std::rend(keys); ++key) {
            XTestFakeKeyEvent(dpy(), XKeysymToKeycode(dpy(), *key), False, CurrentTime);
        }
        XSync(dpy(), False);
    }
    void switchLayout() { press({XK_Alt_L, XK_Shift_L}); }
    // A terminal whose shell reads each character as it is typed, or a Tk text.
    std::unique_ptr<RealProgram> readingByCharacter(RealProgram::Kind kind) {
        RealProgram::Options byCharacter;
        if (kind == RealProgram::xterm) {
            byCharacter.before = "stty -icanon;";
        }
        return std::make_unique<RealProgram>(kind, server.display(), byCharacter);
    }
    // The symbol the recorder read for the key `a`, pressed now.
    KeySym pressA() {
        recorder->drain();
        press({XK_a});
        const std::vector<vldtest::InputRecorder::Event> down =
            vldtest::only(recorder->drain(), {vldtest::InputRecorder::Event::KeyDown});
        return down.size() == 1 ? down.front().keysym : NoSymbol;
    }
    // The helper ends; the keyboard is as it found it, groups and all. A new one takes its place.
    void restartHelper() {
        ASSERT_EQ(helper->finish(), 0);
        EXPECT_TRUE(vldtest::keyboardAsFound(server.display(), keymapAsFound));
        helper = std::make_unique<HelperProcess>(server.display());
    }
};

} // namespace

// Between texts, a layout switch steps through the person's own layouts alone, and back to the first,
// while the helper still runs: the places a long text lent in groups beyond the keyboard's own go back
// once the program has read them.
TEST_F(PersonsKeyboard, BetweenTextsALayoutSwitchStepsThroughThePersonsLayoutsAlone) {
    const struct {
        const char* layouts;
        std::vector<KeySym> a; // what the key `a` types in each
    } rows[] = {
        {"us,ru", {XK_a, XK_Cyrillic_ef}},
        {"us,ru,gr", {XK_a, XK_Cyrillic_ef, XK_Greek_alpha}},
    };
    char16_t first = 0x4E00;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.layouts);
        restartHelper();
        setLayouts(row.layouts);
        const int own = static_cast<int>(row.a.size());
        ASSERT_EQ(groups(), own);
        recorder->drain();
        const QString text = han(400, first);
        first += 400;
        ok({{"op", "text"}, {"text", text}});
        EXPECT_TRUE(readsAs(typed(recorder->takeTyped(text.size())), text));
        ASSERT_TRUE(QTest::qWaitFor([&] { return groups() == own; }, 10000))
            << "the keyboard has " << groups() << " groups";
        // Around the layouts and on into the second again.
        for (int step = 0; step <= own + 1; ++step) {
            EXPECT_EQ(pressA(), row.a[static_cast<std::size_t>(step % own)]) << "in layout " << step % own;
            if (step <= own) {
                switchLayout();
                EXPECT_EQ(lockedGroup(), (step + 1) % own);
            }
        }
    }
}

// The person has a layout other than the first locked, the one the layout indicator shows. Each key
// of a text latches the group of its place: the locked group holds still throughout the text, after
// it, and once the helper has ended, whichever group the text's last key was typed in.
TEST_F(PersonsKeyboard, TheLockedLayoutHoldsStillThroughATextAndAfter) {
    const struct {
        const char* shows;
        const char* layouts;
        int pastTheKeys; // characters beyond what the spare keys carry (fewer where negative)
        bool endsBeyondTheFirstTwoGroups;
    } rows[] = {
        {"three layouts, a text that borrows keys again", "us,ru,gr", 250, false},
        // The first two groups of the spare keys are taken first: the last characters are typed in
        // the spare keys' third and fourth groups.
        {"four layouts, a text that ends on a place of a later group", "us,ru,de,gr", -2, true},
    };
    char16_t first = 0x4E00;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shows);
        restartHelper();
        setLayouts(row.layouts);
        lockGroup(1);
        const QString text = han(carried(server.display()) + row.pastTheKeys, first);
        first += 0x200;
        LockedGroupChanges changes(server.display(), 1);
        ASSERT_TRUE(changes.ready());
        recorder->drain();
        ok({{"op", "text"}, {"text", text}});
        const std::vector<vldtest::InputRecorder::Event> read = recorder->takeTyped(text.size());
        EXPECT_TRUE(readsAs(typed(read), text));
        if (row.endsBeyondTheFirstTwoGroups) {
            const auto last =
                std::find_if(read.rbegin(), read.rend(), [](const vldtest::InputRecorder::Event& event) {
                    return event.kind == vldtest::InputRecorder::Event::KeyDown && !event.text.isEmpty();
                });
            ASSERT_NE(last, read.rend());
            EXPECT_GE(XkbGroupForCoreState(last->state), 2) << "the last character's group";
        }
        EXPECT_EQ(changes.count(), 0) << "changes of the locked group during the text";
        EXPECT_EQ(lockedGroup(), 1) << "after the text";
        ASSERT_EQ(helper->finish(), 0);
        EXPECT_EQ(lockedGroup(), 1) << "once the helper ended";
        EXPECT_EQ(changes.count(), 0) << "changes of the locked group";
        EXPECT_TRUE(vldtest::keyboardAsFound(server.display(), keymapAsFound));
        helper = std::make_unique<HelperProcess>(server.display());
    }
}

// The person switches the layout at any moment of a long text, with Alt+Shift (through XTest, as a
// keyboard's keys come) or through another program that locks a group, into a terminal and a Tk text:
// the text leaves their choice locked. Each program holds exactly the characters the reply names, all
// of them where it says the text was typed: no key goes out under a group it was not latched for.
TEST_F(PersonsKeyboard, ALayoutSwitchedAtAnyMomentOfATextStaysSwitchedAndTheReplyNamesWhatArrived) {
    setLayouts("us,ru,gr");
    const int length = carried(server.display()) * 2 + 100;
    char16_t first = 0x4E00;
    for (const RealProgram::Kind kind : {RealProgram::xterm, RealProgram::tk}) {
        SCOPED_TRACE(RealProgram::name(kind));
        const std::unique_ptr<RealProgram> reading = readingByCharacter(kind);
        RealProgram& program = *reading;
        ASSERT_TRUE(program.ready());
        for (int moment = 0; moment < 12; ++moment) {
            SCOPED_TRACE(moment);
            lockGroup(1);
            const QString text = han(length, first);
            first = static_cast<char16_t>(first + length);
            helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
            // Once the program has read so many characters, or the text is over.
            QJsonObject reply;
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    reply = helper->reply("t", 0);
                    return !reply.isEmpty() || program.made() >= moment * length / 12;
                },
                30000));
            if (moment % 3 == 2) {
                lockGroup(2);
            } else {
                switchLayout();
            }
            if (reply.isEmpty()) {
                reply = helper->reply("t");
            }
            qsizetype typedThere = text.size();
            if (!reply.value("ok").toBool()) {
                const std::optional<qsizetype> honest =
                    typedBeforeStop(reply, text.size(), "The keyboard's layout was switched during the text");
                ASSERT_TRUE(honest) << reply.value("error").toString().toStdString();
                typedThere = *honest;
            }
            // A line break after the text: nothing came before it but what the reply names.
            ok({{"op", "text"}, {"text", "\n"}});
            EXPECT_TRUE(readsAs(program.take(typedThere + 1), text.left(typedThere) + "\n"));
            EXPECT_EQ(lockedGroup(), 2);
        }
    }
    restartHelper();
    EXPECT_EQ(lockedGroup(), 2) << "once the helper ended";
}

// A text that lends the spare keys' every group waits for its program, which is stopped: meanwhile
// the person switches from their last layout (or back from their first, with the toggle that goes
// back), which on the keyboard as the text has it would lock a group they do not have. It lands where
// their own layouts lead, at once, and their next switch goes on from there. The text stops where the
// switch came, and the program holds exactly what the reply names.
TEST_F(PersonsKeyboard, ALayoutSwitchedFromTheLastDuringATextLandsOnOneOfThePersonsOwn) {
    const struct {
        const char* layouts;
        const char* toggle;
        int from;
        int lands;
        int next; // after one more switch
    } rows[] = {
        {"us,ru,gr", "grp:alt_shift_toggle", 2, 0, 1},
        {"us,ru", "grp:alt_shift_toggle", 1, 0, 1},
        {"us,ru,gr", "grp:alt_shift_toggle_bidir", 0, 2, 1}, // Left Alt+Left Shift goes back
    };
    char16_t first = 0x4E00;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.layouts) + " " + row.toggle);
        setLayouts(row.layouts, row.toggle);
        const int own = groups();
        const int length = carried(server.display()) + 100;
        for (const RealProgram::Kind kind : {RealProgram::xterm, RealProgram::tk}) {
            SCOPED_TRACE(RealProgram::name(kind));
            const std::unique_ptr<RealProgram> reading = readingByCharacter(kind);
            RealProgram& program = *reading;
            ASSERT_TRUE(program.ready());
            lockGroup(row.from);
            const QString text = han(length, first);
            first = static_cast<char16_t>(first + length);
            program.pause();
            helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
            ASSERT_TRUE(QTest::qWaitFor([&] { return groups() > own; }, 30000))
                << "groups beyond the person's";
            switchLayout();
            program.resume();
            const std::optional<qsizetype> typedThere = typedBeforeStop(
                helper->reply("t"), text.size(), "The keyboard's layout was switched during the text");
            ASSERT_TRUE(typedThere);
            EXPECT_EQ(lockedGroup(), row.lands) << "after the reply";
            switchLayout();
            EXPECT_EQ(lockedGroup(), row.next) << "switched once more";
            ok({{"op", "text"}, {"text", "\n"}});
            EXPECT_TRUE(readsAs(program.take(*typedThere + 1), text.left(*typedThere) + "\n"));
        }
    }
    lockGroup(0);
}

// A lock key pressed while a text waits for its stopped program (Caps Lock or Num Lock, pressed by
// another client as a keyboard's keys come) changes nothing the text types: it goes on, its letters
// as they are in the text, and the lock is left as the press left it, also one that was on before.
TEST_F(PersonsKeyboard, ALockKeyPressedDuringATextLeavesItTypingAndTheLockAsThePressLeftIt) {
    const struct {
        KeySym key;
        bool onBefore;
    } rows[] = {{XK_Caps_Lock, false}, {XK_Num_Lock, false}, {XK_Caps_Lock, true}};
    const int length = carried(server.display()) + 100;
    char16_t first = 0x4E00;
    for (const RealProgram::Kind kind : {RealProgram::xterm, RealProgram::tk}) {
        SCOPED_TRACE(RealProgram::name(kind));
        const std::unique_ptr<RealProgram> reading = readingByCharacter(kind);
        RealProgram& program = *reading;
        ASSERT_TRUE(program.ready());
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(XKeysymToString(row.key)) + (row.onBefore ? ", on before" : ""));
            const unsigned lock = XkbKeysymToModifiers(dpy(), row.key);
            ASSERT_NE(lock, 0u);
            XkbLockModifiers(dpy(), XkbUseCoreKbd, lock, row.onBefore ? lock : 0);
            XSync(dpy(), False);
            const QString text = han(length, first) + " abc XYZ";
            first = static_cast<char16_t>(first + length);
            program.pause();
            KeymapChanges changes(server.display());
            ASSERT_TRUE(changes.ready());
            helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
            ASSERT_TRUE(QTest::qWaitFor([&] { return changes.count() >= 1; }, 30000)) << "keys lent";
            press({row.key});
            program.resume();
            vldtest::expectTypedAndRead(helper->reply("t"), text,
                                        [&](int timeoutMs) { return program.take(text.size(), timeoutMs); });
            XkbStateRec state{};
            XkbGetState(dpy(), XkbUseCoreKbd, &state);
            EXPECT_EQ(state.locked_mods & lock, row.onBefore ? 0u : lock) << "the lock once the text ended";
            XkbLockModifiers(dpy(), XkbUseCoreKbd, lock, 0);
            XSync(dpy(), False);
        }
    }
}

// A lock the person has on, pressed where the text looks at the keyboard no more: as the text ends
// on its own, a moment after its end, or while it waits for a stopped program that it then gives up
// on. One press from on leaves the lock off, as it would without a text.
TEST_F(PersonsKeyboard, ALockPressedWhereNoLookFollowsEndsAsThePressLeftIt) {
    auto lockOf = [&](KeySym key) { return XkbKeysymToModifiers(dpy(), key); };
    auto turnOn = [&](unsigned lock) {
        XkbLockModifiers(dpy(), XkbUseCoreKbd, lock, lock);
        XSync(dpy(), False);
    };
    auto isOn = [&](unsigned lock) {
        XkbStateRec state{};
        XkbGetState(dpy(), XkbUseCoreKbd, &state);
        return (state.locked_mods & lock) != 0;
    };
    const int waiting = carried(server.display()) + 100; // keys lent again once read
    char16_t first = 0x4E00;
    auto nextText = [&](int length) {
        const QString text = han(length, first);
        first = static_cast<char16_t>(first + length);
        return text;
    };
    {
        SCOPED_TRACE("pressed on the clock, from well within the text to after its end");
        const std::unique_ptr<RealProgram> reading = readingByCharacter(RealProgram::xterm);
        RealProgram& program = *reading;
        ASSERT_TRUE(program.ready());
        const unsigned caps = lockOf(XK_Caps_Lock);
        // The text's own time, as a person sees it.
        QElapsedTimer timer;
        timer.start();
        const QString plain = nextText(300);
        ASSERT_TRUE(call({{"op", "text"}, {"text", plain}}).value("ok").toBool());
        const qint64 own = std::max<qint64>(timer.elapsed(), 10);
        program.take(plain.size());
        for (const int tenths : {6, 7, 8, 9, 10, 11, 12}) {
            SCOPED_TRACE(tenths);
            turnOn(caps);
            const QString text = nextText(300);
            helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
            QTest::qWait(static_cast<int>(own * tenths / 10));
            press({XK_Caps_Lock});
            vldtest::expectTypedAndRead(helper->reply("t"), text,
                                        [&](int timeoutMs) { return program.take(text.size(), timeoutMs); });
            EXPECT_FALSE(isOn(caps)) << "Caps Lock, on before, pressed once";
        }
    }
    const struct {
        RealProgram::Kind kind;
        KeySym key;
    } waits[] = {{RealProgram::xterm, XK_Caps_Lock}, {RealProgram::tk, XK_Num_Lock}};
    for (const auto& [kind, key] : waits) {
        {
            SCOPED_TRACE(std::string(RealProgram::name(kind)) + ", " + XKeysymToString(key) +
                         " pressed while a text waits for the stopped program");
            const std::unique_ptr<RealProgram> reading = readingByCharacter(kind);
            RealProgram& program = *reading;
            ASSERT_TRUE(program.ready());
            const unsigned lock = lockOf(key);
            turnOn(lock);
            const QString text = nextText(waiting);
            program.pause();
            helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return vldtest::helpersWaitForReaders(server.display()); }, 30000));
            press({key});
            const QJsonObject reply = helper->reply("t");
            EXPECT_FALSE(reply.value("ok").toBool()) << "the program stayed stopped";
            EXPECT_FALSE(isOn(lock)) << "on before, pressed once";
            program.resume();
            XkbLockModifiers(dpy(), XkbUseCoreKbd, lock, 0);
            XSync(dpy(), False);
        }
    }
}

// The person switches layouts more than once while a text waits for its stopped program, through the
// groups it lent beyond theirs: each switch counts, as it would on their own layouts. Between texts,
// a switch onto a group still lent goes on to the layout it leads to at once.
TEST_F(PersonsKeyboard, EverySwitchThePersonMakesCountsWhereverItLands) {
    const struct {
        int from;
        int switches;
        int lands; // of us,ru,gr
    } rows[] = {{2, 2, 1}, {1, 3, 1}, {0, 2, 2}};
    setLayouts("us,ru,gr");
    const int own = groups();
    const int length = carried(server.display()) + 100;
    char16_t first = 0x4E00;
    for (const auto& row : rows) {
        SCOPED_TRACE(QString("%1 switches from %2").arg(row.switches).arg(row.from).toStdString());
        const std::unique_ptr<RealProgram> reading = readingByCharacter(RealProgram::xterm);
        RealProgram& program = *reading;
        ASSERT_TRUE(program.ready());
        lockGroup(row.from);
        const QString text = han(length, first);
        first = static_cast<char16_t>(first + length);
        program.pause();
        helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return vldtest::helpersWaitForReaders(server.display()); }, 30000));
        ASSERT_GT(groups(), own);
        for (int i = 0; i < row.switches; ++i) {
            switchLayout();
        }
        program.resume();
        const std::optional<qsizetype> typedThere = typedBeforeStop(
            helper->reply("t"), text.size(), "The keyboard's layout was switched during the text");
        ASSERT_TRUE(typedThere);
        EXPECT_EQ(lockedGroup(), row.lands) << "after the reply";
        ok({{"op", "text"}, {"text", "\n"}});
        EXPECT_TRUE(readsAs(program.take(*typedThere + 1), text.left(*typedThere) + "\n"));
    }

    SCOPED_TRACE("us,ru, switched between texts while the groups lent are unread");
    setLayouts("us,ru");
    restartHelper();
    const std::unique_ptr<RealProgram> reading = readingByCharacter(RealProgram::xterm);
    RealProgram& program = *reading;
    ASSERT_TRUE(program.ready());
    lockGroup(1);
    const QString text = han(length, first);
    program.pause();
    const QJsonObject reply = call({{"op", "text"}, {"text", text}});
    EXPECT_FALSE(reply.value("ok").toBool()) << "the terminal stayed stopped";
    ASSERT_GT(groups(), 2) << "groups lent beyond the person's, unread";
    switchLayout();
    EXPECT_TRUE(QTest::qWaitFor([&] { return lockedGroup() == 0; }, 10000))
        << "the group locked is " << lockedGroup();
    switchLayout();
    EXPECT_EQ(lockedGroup(), 1) << "switched once more";
    program.resume();
    lockGroup(0);
}

// A layout locked beyond the keyboard's groups, as a new keymap of fewer layouts leaves it, is no
// switch during a text: the keyboard's next key brings it into range, and the text is typed whole.
TEST_F(PersonsKeyboard, ALayoutLockedBeyondTheKeyboardsGroupsIsNoSwitchDuringAText) {
    setLayouts("us,ru,gr");
    lockGroup(2);
    QProcess fewer;
    fewer.start("setxkbmap", {"-display", server.display(), "-layout", "us,ru"});
    ASSERT_TRUE(fewer.waitForFinished(10000));
    ASSERT_EQ(fewer.exitCode(), 0);
    keymapAsFound = keyboard(server.display());
    restartHelper();
    recorder->drain();
    const QString text = han(15);
    ok({{"op", "text"}, {"text", text}});
    EXPECT_TRUE(readsAs(typed(recorder->takeTyped(text.size())), text));
}

// Another client holds Control down during a text, as a person reaching for a shortcut does: no key
// of the text goes out while it is held, as it would type otherwise. Held a moment, the text goes on
// once it is let go, and is typed whole; held on, the text stops after a while and says how far it
// got. Either way the terminal reads what the reply names.
TEST_F(PersonsKeyboard, KeysAnotherClientHoldsDuringATextHoldItsKeysBack) {
    RealProgram::Options byCharacter;
    byCharacter.before = "stty -icanon;";
    RealProgram terminal(RealProgram::xterm, server.display(), byCharacter);
    ASSERT_TRUE(terminal.ready());
    const KeyCode control = XKeysymToKeycode(dpy(), XK_Control_L);
    const int length = carried(server.display()) * 2 + 100;
    char16_t first = 0x4E00;
    for (const bool letGo : {true, false}) {
        SCOPED_TRACE(letGo ? "held a moment" : "held on");
        // Letters of the keyboard's own among them, which Control would make control characters.
        QString text = han(length, first);
        first = static_cast<char16_t>(first + length);
        for (qsizetype at = 0; at < text.size(); at += 3) {
            text[at] = QLatin1Char("abefg"[at % 5]);
        }
        // Pressed while the text waits for the terminal to read its first keys: more are still to go.
        terminal.pause();
        KeymapChanges changes(server.display());
        ASSERT_TRUE(changes.ready());
        helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return changes.count() >= 1; }, 30000)) << "keys lent";
        XTestFakeKeyEvent(dpy(), control, True, CurrentTime);
        XSync(dpy(), False);
        terminal.resume();
        if (letGo) {
            QTest::qWait(100); // as long as a person holds it
            XTestFakeKeyEvent(dpy(), control, False, CurrentTime);
            XSync(dpy(), False);
        }
        const QJsonObject reply = helper->reply("t");
        XTestFakeKeyEvent(dpy(), control, False, CurrentTime);
        XSync(dpy(), False);
        qsizetype typedThere = text.size();
        if (letGo) {
            EXPECT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
        } else {
            const std::optional<qsizetype> honest = typedBeforeStop(
                reply, text.size(), "Keys held down on the keyboard would change what the text types");
            ASSERT_TRUE(honest) << reply.value("error").toString().toStdString();
            typedThere = *honest;
        }
        ok({{"op", "text"}, {"text", "\n"}});
        EXPECT_TRUE(readsAs(terminal.take(typedThere + 1), text.left(typedThere) + "\n"));
    }
}

// A terminal put inside another program's window, the pointer over it, the other program with the
// focus: the terminal reads the keys. It is busy as a text of more than the keys carry begins, while
// the other program answers at once: the keys it has still to read are lent again only once it shows
// it has read them. On this machine, where the helper sees it stopped, it reads every character.
// Over the network, where its process cannot be looked at, it stays busy until the helper gives up on
// it or lends its keys again: the text may stop and say how far it got, but never types a character
// wrong.
TEST_F(PersonsKeyboard, ALongTextReadsRightInATerminalInsideAnotherProgramsWindow) {
    vldtest::DisplayRelay relay(server.display());
    ASSERT_TRUE(relay.started());
    const struct {
        const char* terminal;
        QString connectTo;
        int busyAtMostMs;
        bool mayStop;
    } rows[] = {
        {"on this machine", {}, 5000, false},
        {"over the network", relay.display(), 15000, true},
    };
    const int round = carried(server.display()); // counted before any key is lent
    char16_t first = 0x5000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.terminal);
        RealProgram::Options holding;
        holding.frame = true;
        RealProgram outer(RealProgram::tk, server.display(), holding);
        ASSERT_TRUE(outer.ready());
        RealProgram::Options inside;
        inside.into = outer.frame();
        inside.connectTo = row.connectTo;
        inside.before = "stty -icanon;"; // each character read as typed, not line by line
        RealProgram terminal(RealProgram::xterm, server.display(), inside);
        ASSERT_TRUE(terminal.ready());
        outer.focus();
        XWindowAttributes attributes{};
        ASSERT_TRUE(XGetWindowAttributes(dpy(), terminal.windowId(), &attributes));
        XWarpPointer(dpy(), None, terminal.windowId(), 0, 0, 0, 0, attributes.width / 2,
                     attributes.height / 2);
        XSync(dpy(), False);
        const QString text = han(round + 100, first) + "\n";
        first += 0x200;
        // Stopped until the text is over, or the keymap changed under keys it has still to read.
        const QJsonObject reply = textWhileStopped(terminal, text, row.busyAtMostMs);
        if (row.mayStop && !reply.value("ok").toBool()) {
            const std::optional<qsizetype> typedThere = typedBeforeStop(reply, text.size());
            ASSERT_TRUE(typedThere) << reply.value("error").toString().toStdString();
            EXPECT_TRUE(readsAs(terminal.take(*typedThere), text.left(*typedThere)));
        } else {
            vldtest::expectTypedAndRead(reply, text,
                                        [&](int timeoutMs) { return terminal.take(text.size(), timeoutMs); });
        }
        EXPECT_EQ(outer.take(0, 0).toStdString(), "") << "read by the program that has the focus";
    }
}

// Viewer after viewer comes, types a little into three programs that stay open, and ends: xedit,
// which gives no sign of reading; Tk, which answers pings; xterm with a scroll bar on its right, asked
// by exposures, some of which may still wait in its queue as a helper ends. What ended helpers left
// for the next to finish is told in one record: the root window does not fill up with records of
// helpers long gone. Every program reads everything: once the last helper has ended, no key is left
// lent.
TEST_F(PersonsKeyboard, RecordsOfEndedHelpersDoNotPileUp) {
    constexpr int helpers = 14;
    ASSERT_EQ(helper->finish(), 0);
    helper.reset();
    const long rootAsFound = rootPropertyBytes(server.display());
    RealProgram editor(RealProgram::xedit, server.display());
    ASSERT_TRUE(editor.ready());
    RealProgram tk(RealProgram::tk, server.display());
    ASSERT_TRUE(tk.ready());
    RealProgram::Options scrolling;
    scrolling.arguments = QStringList{"-sb", "-rightbar"};
    RealProgram terminal(RealProgram::xterm, server.display(), scrolling);
    ASSERT_TRUE(terminal.ready());
    const QString letters = latin1Letters(30);
    char16_t first = 0x4E00;
    for (int turn = 0; turn < helpers; ++turn) {
        SCOPED_TRACE(turn);
        HelperProcess viewer(server.display());
        auto type = [&](RealProgram& program, const QString& text) {
            program.focus();
            return viewer.call("t", {{"op", "text"}, {"text", text}});
        };
        const QJsonObject edited = type(editor, letters); // read once saved, at the end
        EXPECT_TRUE(edited.value("ok").toBool()) << edited.value("error").toString().toStdString();
        for (RealProgram* program : {&tk, &terminal}) {
            const QString text = han(30, first) + (program == &terminal ? "\n" : "");
            first += 30;
            vldtest::expectTypedAndRead(type(*program, text), text,
                                        [&](int timeoutMs) { return program->take(text.size(), timeoutMs); });
        }
        ASSERT_EQ(viewer.finish(), 0);
    }
    const std::vector<vld::HelperRecord::Entry> records = vld::HelperRecord(*x).others();
    EXPECT_LE(std::count_if(records.begin(), records.end(),
                            [](const vld::HelperRecord::Entry& entry) { return !entry.running; }),
              1)
        << "records of ended helpers";
    EXPECT_LE(rootPropertyBytes(server.display()) - rootAsFound, 1024) << "bytes the records take";
    EXPECT_TRUE(vldtest::keyboardAsFound(server.display(), keymapAsFound));
    editor.save();
    EXPECT_TRUE(readsAs(editor.take(helpers * letters.size()), letters.repeated(helpers)));
}

// xedit gives no sign of reading its keys: what was typed into it counts as read once it has had the
// settle to read it. A helper told to end right after a text into it gives it that while, within its
// while for ending, and then every key back: the keyboard is as found, groups and all, and no record
// holds keys for it.
TEST_F(PersonsKeyboard, AHelperEndingRightAfterATextIntoAProgramThatGivesNoSignGivesItsKeysBack) {
    RealProgram editor(RealProgram::xedit, server.display());
    ASSERT_TRUE(editor.ready());
    const QString letters = latin1Letters(30);
    ok({{"op", "text"}, {"text", letters}});
    ASSERT_EQ(helper->finish(), 0);
    EXPECT_TRUE(vldtest::keyboardAsFound(server.display(), keymapAsFound));
    const std::vector<vld::HelperRecord::Entry> records = vld::HelperRecord(*x).others();
    EXPECT_TRUE(std::none_of(records.begin(), records.end(), [](const vld::HelperRecord::Entry& entry) {
        return !entry.state.keys.empty();
    })) << "keys a record holds";
    editor.save();
    EXPECT_TRUE(readsAs(editor.take(letters.size()), letters));
    helper = std::make_unique<HelperProcess>(server.display());
}
