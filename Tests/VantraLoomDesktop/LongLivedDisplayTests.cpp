#include "DisplayRelay.h"
#include "ExposureChain.h"
#include "HelperRecord.h"
#include "InputFixture.h"
#include "InputRecorder.h"
#include "LocalClient.h"
#include "RealProgram.h"
#include "Support/HelperProcess.h"
#include "WindowManager.h"
#include "XConnection.h"
#include "XvfbServer.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XKBproto.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <algorithm>
#include <csignal>

using vldtest::carried;
using vldtest::DisplayRelay;
using vldtest::expectTypedAndRead;
using vldtest::han;
using vldtest::HelperProcess;
using vldtest::InputRecorder;
using vldtest::keyboard;
using vldtest::keymap;
using vldtest::readsAs;
using vldtest::RealProgram;
using vldtest::rootPropertyBytes;
using vldtest::typed;
using vldtest::unicodeSymbol;
using vldtest::XvfbServer;

namespace {

// Two viewers of one desktop taking turns at typing: helper A, then helper B, then A again.
struct Turns {
    int texts;
    int length;         // new Han characters in each
    bool alsoIntoPings; // B types into a program that takes pings (the focus moves there), A into xterm
    int questionsAtMost;
};

// A display that lives long: viewer after viewer comes and goes, some side by side, some killed. Each
// test ends with every helper ended; the keymap is then as first found.
struct LongLivedDisplay : ::testing::Test {
    // Questions a text may ask the programs (exposures of xterm's corner pixels and pings, one request
    // each), however many texts and helpers came before it. A single helper asks xterm 8 over a text
    // of 3 new Han (2 exposures of 4 pixels) and 48 over 100, and pings a program that takes pings 17
    // times over 100: four times as many at most.
    static constexpr int questionsOverFew = 32;
    static constexpr int questionsOverHundred = 200;
    // How far the root window's properties may grow while helpers come and go, and how much of that
    // may stay once every helper has ended cleanly.
    static constexpr long recordsAtMost = 64 * 1024;
    static constexpr long recordsLeftAtMost = 1024;

    XvfbServer server{800, 600};
    std::unique_ptr<InputRecorder> recorder;
    // Helpers connect through it where a test counts the questions they ask.
    std::unique_ptr<DisplayRelay> relay;
    std::vector<unsigned long> keymapAsFound;
    long rootAsFound = 0;
    long rootMost = 0;
    int round = 0; // different characters the spare keys carry at once
    char16_t nextHan = 0x4E00;

    void SetUp() override {
        ASSERT_TRUE(server.started());
        recorder = std::make_unique<InputRecorder>(server.display());
        ASSERT_TRUE(recorder->ready());
        keymapAsFound = keyboard(server.display());
        rootAsFound = rootMost = rootPropertyBytes(server.display());
        round = carried(server.display());
        ASSERT_GT(round, 0);
        relay = std::make_unique<DisplayRelay>(server.display());
        ASSERT_TRUE(relay->started());
    }
    void TearDown() override {
        EXPECT_TRUE(vldtest::keyboardAsFound(server.display(), keymapAsFound))
            << "once every helper has ended";
    }

    // A helper on the display; `counted`: through the relay. (Through it, a helper sees no program as a
    // process of this machine, as over a network.)
    std::unique_ptr<HelperProcess> helper(bool counted = false) {
        return std::make_unique<HelperProcess>(counted ? relay->display() : server.display());
    }
    // Exposures and pings the helpers connected through the relay have sent so far.
    int questionsAsked() const { return relay->requestsSent(X_SendEvent); }
    // The major opcode of the server's extension `name`; 0 where it has none.
    int extension(const char* name) const {
        const std::unique_ptr<vld::XConnection> x =
            vld::XConnection::open(server.display().toLatin1().constData());
        int major = 0, event = 0, error = 0;
        return x && XQueryExtension(x->display(), name, &major, &event, &error) ? major : 0;
    }
    // Key presses and releases they have sent so far (XTest requests, one for each).
    int keyEventsSent() const {
        const int xtest = extension("XTEST");
        return xtest ? relay->requestsSent(xtest) : 0;
    }
    // Han characters that no text on the display has typed before.
    QString newHan(int count) {
        const QString text = han(count, nextHan);
        nextHan = static_cast<char16_t>(nextHan + count);
        return text;
    }
    // xterm running `cat` that reads each character as the terminal has it, not line by line: what a
    // text cut short typed shows too. `overNetwork`: connected through the relay, where the helpers see
    // it as no process of this machine, stopped or not.
    // `placed`: a small one, 100x10 at 100,100, that another window can lie over in part.
    std::unique_ptr<RealProgram> terminal(bool overNetwork = false, bool placed = false) {
        RealProgram::Options byCharacter;
        byCharacter.before = "stty -icanon;";
        byCharacter.connectTo = overNetwork ? relay->display() : QString();
        if (placed) {
            byCharacter.arguments = QStringList{"-geometry", "100x10+100+100"};
        }
        return std::make_unique<RealProgram>(RealProgram::xterm, server.display(), byCharacter);
    }
    // Where a window of 200x150 is dragged over the terminal at `window`: over each of its corners, its
    // middle (the fifth), and away.
    static std::vector<QRect> dragged(const QRect& window) {
        const QSize size(200, 150);
        auto around = [&](QPoint middle) {
            return QRect(middle - QPoint(size.width() / 2, size.height() / 2), size);
        };
        return {around(window.bottomRight()), around(window.topLeft()),
                around(window.topRight()),    around(window.bottomLeft()),
                around(window.center()),      QRect(window.bottomRight() + QPoint(50, 50), size)};
    }
    // The records of helpers, running or ended, on the display.
    std::size_t helperRecords() const {
        const std::unique_ptr<vld::XConnection> x =
            vld::XConnection::open(server.display().toLatin1().constData());
        return vld::HelperRecord(*x).others().size();
    }
    // Notes how far the root window's properties have grown.
    void lookAtRoot() { rootMost = std::max(rootMost, rootPropertyBytes(server.display())); }
    // Once every helper has ended cleanly.
    void expectRootAsFound() {
        lookAtRoot();
        EXPECT_LT(rootMost - rootAsFound, recordsAtMost) << "bytes the root window's properties grew by";
        EXPECT_LE(rootPropertyBytes(server.display()) - rootAsFound, recordsLeftAtMost)
            << "bytes of the root window's properties left once every helper has ended";
    }

    static QJsonObject text(const QString& text) { return {{"op", "text"}, {"text", text}}; }
    static QJsonObject key(int code, bool down) { return {{"op", "key"}, {"code", code}, {"down", down}}; }
    static QJsonObject pointer(double x, double y) { return {{"op", "pointer"}, {"x", x}, {"y", y}}; }
    static void ok(HelperProcess& helper, const QJsonObject& request) {
        const QJsonObject reply = helper.call("r", request);
        ASSERT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
    }
    std::function<QString(int)> recorderReads(qsizetype characters) {
        return [this, characters](int timeoutMs) {
            return typed(recorder->takeTyped(static_cast<std::size_t>(characters), timeoutMs));
        };
    }
    static std::function<QString(int)> reads(RealProgram& program, qsizetype characters) {
        return [&program, characters](int timeoutMs) { return program.take(characters, timeoutMs); };
    }
    // Waits until the keymap shows a character of `text` from place `from` on: a text lending keys for
    // them is that far at least. (A text lends the keys of its first characters again for later ones.)
    // Or until `typing`, which was sent the text as "t", replies that it typed all of it: it may give
    // the keys back as soon as the program has read them, before they were looked at.
    bool lent(const QString& text, qsizetype from, HelperProcess* typing = nullptr) {
        textReply = {};
        return QTest::qWaitFor(
            [&] {
                if (typing && textReply.isEmpty()) {
                    textReply = typing->reply("t", 0);
                }
                if (textReply.value("ok").toBool()) {
                    return true;
                }
                const std::vector<unsigned long> symbols = keymap(server.display());
                const QString later = text.mid(from);
                return std::any_of(later.begin(), later.end(), [&](QChar character) {
                    return std::find(symbols.begin(), symbols.end(), unicodeSymbol(character)) !=
                           symbols.end();
                });
            },
            30000);
    }
    QJsonObject textReply; // the reply `lent` heard

    // Each text exact, asking no more than `turns` allows, and no record left once both have ended.
    void takeTurns(const Turns& turns) {
        const std::unique_ptr<RealProgram> xterm = terminal();
        ASSERT_TRUE(xterm->ready());
        const std::unique_ptr<HelperProcess> a = helper(true), b = helper(true);
        int counted = questionsAsked();
        for (int at = 0; at < turns.texts; ++at) {
            SCOPED_TRACE("text " + std::to_string(at + 1) + " of " + std::to_string(turns.texts));
            const bool intoPings = turns.alsoIntoPings && at % 2 == 1;
            if (intoPings) {
                recorder->focus();
            } else {
                xterm->focus();
            }
            const QString newText = newHan(turns.length);
            expectTypedAndRead((at % 2 ? *b : *a).call("t", text(newText)), newText,
                               intoPings ? recorderReads(newText.size()) : reads(*xterm, newText.size()));
            lookAtRoot();
            // Asked over the text, and since the one before.
            const int asked = questionsAsked() - counted;
            counted += asked;
            EXPECT_LE(asked, turns.questionsAtMost) << "questions asked";
            if (asked > 4 * turns.questionsAtMost) {
                break; // each later text asks more still, and takes longer
            }
        }
        EXPECT_EQ(a->finish(), 0);
        EXPECT_EQ(b->finish(), 0);
        // Every program read its keys: each helper took its record with it, none is left for a later
        // one to tidy up.
        EXPECT_EQ(helperRecords(), 0u) << "records left once both helpers ended cleanly";
        expectRootAsFound();
    }
};

} // namespace

// A text the spare keys carry asks the program nothing while it types: its one keymap change comes
// before its first key, and only as it ends is the program asked what it has read (one ping).
TEST_F(LongLivedDisplay, ATextTheKeysCarryAsksNoQuestionBeforeItsEnd) {
    const std::unique_ptr<HelperProcess> typing = helper(true);
    const int before = questionsAsked();
    const QString newText = newHan(round - 2);
    expectTypedAndRead(typing->call("t", text(newText)), newText, recorderReads(newText.size()));
    EXPECT_LE(questionsAsked() - before, 1) << "questions asked";
    EXPECT_EQ(typing->finish(), 0);
}

// Two helpers take turns at typing into one xterm. Each asks xterm whether it has read the keys before
// it lends them again, and counts what the other asked: the questions of each text stay few, the
// other helper's included, and the records of them go once both have ended.
TEST_F(LongLivedDisplay, HelpersTakingTurnsAskFewQuestionsForEachText) {
    takeTurns({100, 3, false, questionsOverFew});
}

// The same with texts of 100 new Han, A's into xterm and B's into a program that takes pings: B asks
// xterm too, as it lends keys A typed into xterm.
TEST_F(LongLivedDisplay, HelpersTakingTurnsAtTwoProgramsAskFewQuestionsForEachText) {
    takeTurns({60, 100, true, questionsOverHundred});
}

// Helper after helper killed in the middle of a text into xterm, some while xterm is stopped, some
// while a key request holds Shift: xterm reads of each text a beginning, in order, and the next helper
// types as if none had been killed before it, asking no more than a single helper does. Its records
// and theirs grow within bounds, and are gone once it has ended.
TEST_F(LongLivedDisplay, HelpersKilledOneAfterAnotherLeaveTheNextExactAndQuick) {
    const std::unique_ptr<RealProgram> xterm = terminal();
    ASSERT_TRUE(xterm->ready());
    const struct {
        bool stopped;    // xterm, until the helper is killed
        bool holdsShift; // the helper holds Shift by a key request before its text, or moves the pointer
        // Killed once the keymap shows the text's character at place `lentAt` (from 1) or a later one.
        // Where xterm is stopped, the keys the last helper typed may be held for it still (nothing
        // tells that it read them), and the text may lend none: killed `afterMs` after it was sent.
        int lentAt;
        int afterMs;
    } rows[] = {
        {false, true, 1, 0},   {false, false, 20, 0}, {true, true, 0, 60},  {false, true, 30, 0},
        {false, false, 5, 0},  {true, false, 0, 150}, {false, true, 19, 0}, {true, true, 0, 0},
        {false, false, 25, 0}, {false, true, 10, 0},
    };
    std::vector<QString> killedTexts;
    for (int round = 0; round < 10 && rootMost - rootAsFound < recordsAtMost; ++round) {
        for (const auto& row : rows) {
            if (row.stopped) {
                xterm->pause();
            }
            const std::unique_ptr<HelperProcess> killed = helper(true);
            ok(*killed, row.holdsShift ? key(56, true) : pointer(0.5, 0.5));
            killedTexts.push_back(newHan(30));
            killed->send({{"id", "t"}, {"op", "text"}, {"text", killedTexts.back()}});
            if (row.stopped) {
                QTest::qWait(row.afterMs); // the moment of the kill is what varies
            } else {
                EXPECT_TRUE(lent(killedTexts.back(), row.lentAt - 1, killed.get()))
                    << "helper " << killedTexts.size() << " lent no key for its text's character "
                    << row.lentAt << "; its reply: "
                    << QJsonDocument(textReply).toJson(QJsonDocument::Compact).toStdString();
            }
            ASSERT_TRUE(killed->stop(SIGKILL));
            if (row.stopped) {
                xterm->resume();
            }
            lookAtRoot();
            // The killed helper's, and what is left of those before it: exposures that may still wait
            // at xterm, of which a question counts so many at most.
            EXPECT_LE(helperRecords(), 1 + vld::ExposureChain::maxSteps)
                << "records on the display after " << killedTexts.size() << " helpers killed";
            if (rootMost - rootAsFound >= recordsAtMost) {
                break; // the records grow without bound already
            }
        }
    }
    EXPECT_LT(rootMost - rootAsFound, recordsAtMost)
        << "bytes the root window's properties grew by over " << killedTexts.size() << " helpers killed";

    ASSERT_TRUE(vldtest::endSeen(server.display()));
    const std::unique_ptr<HelperProcess> next = helper(true);
    const QString nextText = newHan(100);
    const int counted = questionsAsked();
    const QJsonObject reply = next->call("t", text(nextText));
    EXPECT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
    // Everything xterm read: of each killed helper's text what it typed, then the next helper's.
    QString read;
    (void)QTest::qWaitFor([&] { return (read += xterm->take(0, 0)).endsWith(nextText); }, 30000);
    EXPECT_LE(questionsAsked() - counted, questionsOverHundred) << "questions asked over 100 new Han";
    qsizetype at = 0;
    for (const QString& killedText : killedTexts) {
        for (qsizetype i = 0; i < killedText.size() && at < read.size() && read.at(at) == killedText.at(i);
             ++i) {
            ++at;
        }
    }
    EXPECT_TRUE(readsAs(read.mid(at), nextText)) << "after a beginning of each killed helper's text, in turn";
    ok(*next, key(0, true));
    ok(*next, key(0, false));
    EXPECT_EQ(xterm->take(1, 5000), "a");
    // Ending, it gives back the keys it has heard xterm read; on a loaded machine the answer may come
    // later than it waits.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !vldtest::helpersWaitForReaders(server.display()); }, 10000));
    EXPECT_EQ(next->finish(), 0);
    expectRootAsFound();
}

// Two helpers take turns at one terminal over the network. The drawings with which it answers one
// helper's questions are, to the other, no sign of a clock or a cursor of its own: that one goes on
// asking it, and does not guess by time. Stopped for longer than a guess would wait, it reads every
// character of a text that needs keys again.
TEST_F(LongLivedDisplay, AProgramAnsweringAnotherHelperIsAskedStillNotGuessed) {
    const std::unique_ptr<RealProgram> xterm = terminal(true);
    ASSERT_TRUE(xterm->ready());
    const std::unique_ptr<HelperProcess> a = helper(), b = helper();
    const QString first = newHan(round + 1);
    expectTypedAndRead(a->call("t", text(first)), first, reads(*xterm, first.size()));
    QTest::qWait(1000); // the other viewer types a while later
    const QString second = newHan(2 * round + 1);
    expectTypedAndRead(b->call("t", text(second)), second, reads(*xterm, second.size()));
    // Having read them shows on the terminal before the helpers hear its answer: stopped before that,
    // it could not tell them, and the next text would rightly wait for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vldtest::helpersWaitForReaders(server.display()); }, 10000))
        << "no helper heard the answer";

    const QString late = newHan(2 * round);
    xterm->pause();
    a->send({{"id", "late"}, {"op", "text"}, {"text", late}});
    ASSERT_TRUE(lent(late, round - 1));
    QTest::qWait(1500); // longer than any guess of when it reads
    xterm->resume();
    expectTypedAndRead(a->reply("late"), late, reads(*xterm, late.size()));
    EXPECT_EQ(a->finish(), 0);
    EXPECT_EQ(b->finish(), 0);
}

// A helper killed right after each change of the keymap it makes, in turn: those of its text, and the
// one that takes back, once read, the places it lent beyond the keyboard's own group. Whichever it
// was, the next helper finds the keys as the killed one's record tells, and once it has ended the
// keyboard is as first found.
TEST_F(LongLivedDisplay, AHelperKilledAfterAnyKeymapChangeLeavesNoKeyLent) {
    const int xkb = extension("XKEYBOARD");
    ASSERT_NE(xkb, 0);
    // Whether running helpers' records list places beyond the first group, or a keymap change on its
    // way (what a key shows until it is made).
    auto beyondFirstGroup = [&] {
        const std::vector<vld::HelperRecord::Key> keys = vldtest::keysLentByRunningHelpers(server.display());
        return std::any_of(keys.begin(), keys.end(), [](const vld::HelperRecord::Key& key) {
            auto any = [](auto from, auto to) {
                return std::any_of(from, to, [](unsigned long sym) { return sym; });
            };
            return any(key.symbols.begin() + 2, key.symbols.end()) ||
                   any(key.former.begin(), key.former.end());
        });
    };
    const int spare = vldtest::spareKeys(server.display());
    for (int passing = 0;; ++passing) {
        SCOPED_TRACE("killed after keymap change " + std::to_string(passing + 1));
        const std::unique_ptr<HelperProcess> killed = helper(true);
        relay->holdAfter(xkb, X_kbSetMap, passing);
        // Every spare key's first place, and three beyond the first group.
        const QString lentText = newHan(spare + 3);
        killed->send({{"id", "t"}, {"op", "text"}, {"text", lentText}});
        QJsonObject reply;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                if (reply.isEmpty()) {
                    reply = killed->reply("t", 0);
                }
                return relay->holding() || (!reply.isEmpty() && !beyondFirstGroup());
            },
            60000));
        const bool last = !relay->holding();
        if (last) {
            // It made every change its text leads to: it ends on its own.
            relay->letThrough();
            EXPECT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
            EXPECT_EQ(killed->finish(), 0);
        } else {
            ASSERT_TRUE(killed->stop(SIGKILL));
            ASSERT_TRUE(vldtest::endSeen(server.display()));
        }
        (void)recorder->drain();

        const std::unique_ptr<HelperProcess> next = helper();
        const QString nextText = newHan(2);
        expectTypedAndRead(next->call("t", text(nextText)), nextText, recorderReads(nextText.size()));
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return !vldtest::helpersWaitForReaders(server.display()); }, 10000));
        EXPECT_EQ(next->finish(), 0);
        ASSERT_TRUE(vldtest::keyboardAsFound(server.display(), keymapAsFound));
        if (last) {
            ASSERT_GE(passing, 2) << "changes of the keymap made: its text's and the one taking places back";
            break;
        }
    }
}

// A helper killed while a stopped xterm has still to read its keys; xterm reads them later. The next
// helper is asked only for its status and a pointer move: once it has ended, no key is lent.
TEST_F(LongLivedDisplay, KeysAKilledHelperLentGoBackWhenTheNextEndsWithoutText) {
    const std::unique_ptr<RealProgram> xterm = terminal();
    ASSERT_TRUE(xterm->ready());
    xterm->pause();
    const std::unique_ptr<HelperProcess> killed = helper(true);
    const QString killedText = newHan(round + 10);
    killed->send({{"id", "t"}, {"op", "text"}, {"text", killedText}});
    // Killed once it has typed every place it could lend, and waits for xterm to read them: a press and
    // a release for each plain place, and Shift's as well for each shifted one (half of them).
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyEventsSent() >= 3 * round; }, 30000));
    ASSERT_TRUE(killed->stop(SIGKILL));
    ASSERT_TRUE(vldtest::endSeen(server.display()));
    xterm->resume();
    EXPECT_TRUE(readsAs(xterm->take(round), killedText.left(round)));

    const std::unique_ptr<HelperProcess> next = helper();
    ok(*next, {{"op", "status"}});
    ok(*next, pointer(0.5, 0.5));
    EXPECT_EQ(next->finish(), 0);
    // The keymap is as first found (TearDown).
}

// A text gives up on xterm, stopped: it keeps the keys it has still to read, whatever texts go to
// another program meanwhile, from the same helper or after another helper's. Those find keys, or say
// honestly that they found none; xterm, woken, reads its own characters.
TEST_F(LongLivedDisplay, AProgramGivenUpOnReadsItsOwnCharactersWhenItWakes) {
    for (const bool anotherHelperFirst : {false, true}) {
        SCOPED_TRACE(anotherHelperFirst ? "after another helper's text" : "the same helper's text next");
        const std::unique_ptr<RealProgram> xterm = terminal();
        ASSERT_TRUE(xterm->ready());
        xterm->pause();
        const std::unique_ptr<HelperProcess> given = helper();
        const QString own = newHan(round + 10);
        const QString error = given->call("t", text(own)).value("error").toString();
        const QRegularExpressionMatch ownTyped =
            QRegularExpression(QStringLiteral("^The focused program is not responding: typed (\\d+) of %1 "
                                              "characters$")
                                   .arg(own.size()))
                .match(error);
        ASSERT_TRUE(ownTyped.hasMatch()) << error.toStdString();

        recorder->focus();
        auto elsewhere = [&](HelperProcess& helper) {
            const QString newText = newHan(40);
            const QJsonObject reply = helper.call("t", text(newText));
            qsizetype typedThere = newText.size();
            if (!reply.value("ok").toBool()) {
                const QString error = reply.value("error").toString();
                const QRegularExpressionMatch honest =
                    QRegularExpression(
                        "^(No free key is left to type text on this display|The keys for text are "
                        "held for a program that is not responding): typed (\\d+) of 40 "
                        "characters$")
                        .match(error);
                ASSERT_TRUE(honest.hasMatch()) << error.toStdString();
                typedThere = honest.captured(2).toInt();
            }
            EXPECT_TRUE(readsAs(recorderReads(typedThere)(30000), newText.left(typedThere)));
        };
        std::unique_ptr<HelperProcess> other;
        if (anotherHelperFirst) {
            other = helper();
            elsewhere(*other);
        }
        elsewhere(*given);
        xterm->resume();
        const int ownRead = ownTyped.captured(1).toInt();
        EXPECT_TRUE(readsAs(xterm->take(ownRead), own.left(ownRead))) << "xterm woken";
        EXPECT_EQ(given->finish(), 0);
        if (other) {
            EXPECT_EQ(other->finish(), 0);
        }
    }
}

// The same over the network, with the window of the program given up on covered meanwhile, as
// another program raised over it covers it: the helper can no longer ask it, nor see it stopped. Its
// keys stay its own all the same, until it answers.
TEST_F(LongLivedDisplay, AProgramGivenUpOnKeepsItsKeysWhileItsWindowIsCovered) {
    const std::unique_ptr<RealProgram> xterm = terminal(true);
    ASSERT_TRUE(xterm->ready());
    const std::unique_ptr<HelperProcess> given = helper();
    // A terminal in use: it has answered the helper before, as a text of more characters than the
    // spare keys carry has it answer.
    const QString used = newHan(round + 1);
    expectTypedAndRead(given->call("t", text(used)), used, reads(*xterm, used.size()));
    xterm->pause();
    const QString own = newHan(round + 10);
    const QString error = given->call("t", text(own)).value("error").toString();
    const QRegularExpressionMatch ownTyped =
        QRegularExpression(
            QStringLiteral("^The focused program is not responding: typed (\\d+) of %1 characters$")
                .arg(own.size()))
            .match(error);
    ASSERT_TRUE(ownTyped.hasMatch()) << error.toStdString();

    vldtest::Cover cover(server.display());
    cover.lieOver(QRect(0, 0, 800, 600));
    recorder->focus();
    const QString newText = newHan(40);
    const QJsonObject reply = given->call("t", text(newText));
    qsizetype typedThere = newText.size();
    if (!reply.value("ok").toBool()) {
        const QRegularExpressionMatch honest =
            QRegularExpression(
                "^(No free key is left to type text on this display|The keys for text are held "
                "for a program that is not responding): typed (\\d+) of 40 characters$")
                .match(reply.value("error").toString());
        ASSERT_TRUE(honest.hasMatch()) << reply.value("error").toString().toStdString();
        typedThere = honest.captured(2).toInt();
    }
    EXPECT_TRUE(readsAs(recorderReads(typedThere)(30000), newText.left(typedThere)));

    cover.remove();
    xterm->resume();
    const int ownRead = ownTyped.captured(1).toInt();
    EXPECT_TRUE(readsAs(xterm->take(ownRead), own.left(ownRead))) << "xterm woken";
    EXPECT_EQ(given->finish(), 0);
}

// Another client holds Control and F12 down with XTest, as an on-screen keyboard or `xdotool keydown`
// does. A helper holding Shift by a key request is killed while its text waits: the next helper lets
// go of Shift, and of nothing the other client holds. The text let go of Control meanwhile, as it lets
// go of every modifier, and would have pressed it again as it ended for a holder who held it still;
// whether they do the next helper cannot tell, and it leaves Control up: pressed for someone who let
// go, it would turn every key typed after into a shortcut.
TEST_F(LongLivedDisplay, AKeyAnotherClientHoldsStaysDownWhenTheNextHelperTidiesUp) {
    const std::unique_ptr<vld::XConnection> holding =
        vld::XConnection::open(server.display().toLatin1().constData());
    Display* dpy = holding->display();
    const KeyCode control = XKeysymToKeycode(dpy, XK_Control_L), shift = XKeysymToKeycode(dpy, XK_Shift_L),
                  function = XKeysymToKeycode(dpy, XK_F12);
    XTestFakeKeyEvent(dpy, control, True, CurrentTime);
    XTestFakeKeyEvent(dpy, function, True, CurrentTime);
    XSync(dpy, False);

    const std::unique_ptr<HelperProcess> killed = helper();
    ok(*killed, key(56, true)); // Shift
    recorder->setPaused(true);
    const QString waiting = newHan(round + 20);
    killed->send({{"id", "t"}, {"op", "text"}, {"text", waiting}});
    ASSERT_TRUE(lent(waiting, round - 1));
    ASSERT_TRUE(killed->stop(SIGKILL));
    ASSERT_TRUE(vldtest::endSeen(server.display()));

    const std::unique_ptr<HelperProcess> next = helper();
    ok(*next, pointer(0.5, 0.5));
    char down[32] = {};
    XQueryKeymap(dpy, down);
    EXPECT_FALSE(vld::keyDown(down, control)) << "Control, let go by the killed helper's text, is down";
    EXPECT_TRUE(vld::keyDown(down, function)) << "F12, held by another client, is up";
    EXPECT_FALSE(vld::keyDown(down, shift)) << "Shift, held by the killed helper, is down";

    XTestFakeKeyEvent(dpy, control, False, CurrentTime);
    XTestFakeKeyEvent(dpy, function, False, CurrentTime);
    XSync(dpy, False);
    recorder->setPaused(false);
    recorder->drain();
    // Its text gives the killed helper's keys back.
    const QString more = newHan(1);
    expectTypedAndRead(next->call("t", text(more)), more, recorderReads(more.size()));
    EXPECT_EQ(next->finish(), 0);
}

// A terminal is stopped as a text of more than the keys carry begins, a small window lying over its
// middle, and is asked whether it has read the first round of keys. Then the window is moved over all
// of it but a strip, the pixels asked among what it covers: it still lies over the terminal, which
// hears nothing of the move. The question asks again what shows now, and once the terminal goes on,
// the text is typed whole and reads right.
TEST_F(LongLivedDisplay, AQuestionAsksAgainWhatShowsWhenAnotherWindowMovesOverItsPixels) {
    const std::unique_ptr<RealProgram> placed = terminal(false, true);
    RealProgram& xterm = *placed;
    ASSERT_TRUE(xterm.ready());
    const QRect window = xterm.place();
    ASSERT_FALSE(window.isEmpty());
    vldtest::Cover cover(server.display());
    cover.lieOver(QRect(window.center() - QPoint(100, 50), QSize(200, 100)));
    const std::unique_ptr<HelperProcess> asking = helper(true);
    // Answered before: the terminal is one that tells.
    const QString before = newHan(round + 10);
    expectTypedAndRead(asking->call("t", text(before)), before, reads(xterm, before.size()));

    xterm.pause();
    const int asked = questionsAsked();
    const QString sent = newHan(2 * round + 10);
    asking->send({{"id", "t"}, {"op", "text"}, {"text", sent}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return questionsAsked() > asked; }, 30000)) << "no question was sent";
    cover.lieOver(window.adjusted(20, -20, 20, 20));
    xterm.resume();
    expectTypedAndRead(asking->reply("t"), sent, reads(xterm, sent.size()));
    EXPECT_EQ(asking->finish(), 0);
}

// A terminal is busy (stopped) as a text of more than twice what the keys carry is sent, and a small
// window is dragged over it meanwhile, as a person drags windows about while a build runs: from its
// middle over each of its corners, back to its middle and away. Each place leaves something of the
// terminal to show again, which the server paints at once while the terminal draws nothing: however
// often the question has asked again before, and however late its report is heard, that painting
// answers nothing. Once the terminal goes on, the text is typed whole and reads right, each of three
// times.
TEST_F(LongLivedDisplay, ABusyTerminalWithAWindowDraggedOverItIsTypedIntoOnceItGoesOn) {
    const std::unique_ptr<RealProgram> placed = terminal(false, true);
    RealProgram& xterm = *placed;
    ASSERT_TRUE(xterm.ready());
    const QRect window = xterm.place();
    ASSERT_FALSE(window.isEmpty());
    const int damage = extension("DAMAGE");
    ASSERT_NE(damage, 0);
    const std::vector<QRect> places = dragged(window);
    vldtest::Cover cover(server.display());
    const std::unique_ptr<HelperProcess> asking = helper(true);
    for (int text = 0; text < 3; ++text) {
        SCOPED_TRACE(text);
        cover.lieOver(places.at(4)); // over its middle
        xterm.pause();
        const QString sent = newHan(2 * round + 100);
        asking->send({{"id", "t"}, {"op", "text"}, {"text", sent}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return vldtest::helpersWaitForReaders(server.display()); }, 30000))
            << "the helper lent no keys";
        QJsonObject reply;
        for (const QRect& place : places) {
            // The next place once the helper has taken in reports of the terminal's window drawn
            // since (the server paints what the window leaves at once), or has replied: a person's
            // drag takes a while from place to place.
            const int taken = relay->requestsSent(damage);
            cover.lieOver(place);
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    reply = reply.isEmpty() ? asking->reply("t", 0) : reply;
                    return relay->requestsSent(damage) > taken || !reply.isEmpty();
                },
                30000))
                << "the helper heard nothing of the window moved to " << place.x() << "," << place.y();
        }
        xterm.resume();
        if (reply.isEmpty()) {
            reply = asking->reply("t", 15000);
        }
        expectTypedAndRead(reply, sent, reads(xterm, sent.size()));
    }
    EXPECT_EQ(asking->finish(), 0);
}

// The same with the terminal showing whole as each text begins, and a helper on this machine, which
// sees the terminal stopped. The window is moved on once the helper has read all the server told it
// of the last move. Once the question has asked again as often as it may, what shows is still
// followed: the server's painting of each place the window leaves answers nothing.
TEST_F(LongLivedDisplay, ABusyTerminalShownWholeAndThenDraggedOverIsTypedIntoOnceItGoesOn) {
    const std::unique_ptr<RealProgram> placed = terminal(false, true);
    RealProgram& xterm = *placed;
    ASSERT_TRUE(xterm.ready());
    const QRect window = xterm.place();
    ASSERT_FALSE(window.isEmpty());
    const std::vector<QRect> places = dragged(window);
    vldtest::Cover cover(server.display());
    const std::unique_ptr<HelperProcess> asking = helper();
    const std::unique_ptr<vld::XConnection> x =
        vld::XConnection::open(server.display().toLatin1().constData());
    ASSERT_TRUE(x);
    const std::optional<std::string> serverName =
        vld::LocalClient::serverName(ConnectionNumber(x->display()));
    ASSERT_TRUE(serverName);
    for (int text = 0; text < 3; ++text) {
        SCOPED_TRACE(text);
        cover.remove();
        xterm.pause();
        const QString sent = newHan(2 * round + 100);
        asking->send({{"id", "t"}, {"op", "text"}, {"text", sent}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return vldtest::helpersWaitForReaders(server.display()); }, 30000))
            << "the helper lent no keys";
        const std::optional<vld::LocalClient> seen =
            vld::LocalClient::find(static_cast<pid_t>(asking->processId()), *serverName);
        ASSERT_TRUE(seen);
        for (const QRect& place : places) {
            cover.lieOver(place);
            int quiet = 0;
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return (quiet = seen->look().unread ? 0 : quiet + 1) >= 5; }, 30000))
                << "the helper left unread what the server told it";
        }
        xterm.resume();
        expectTypedAndRead(asking->reply("t", 15000), sent, reads(xterm, sent.size()));
    }
    EXPECT_EQ(asking->finish(), 0);
}

// A person drags a real xterm about under a window manager, over a terminal that is busy (stopped) as
// a new helper sends it its first text, of more than twice what the keys carry: a place every fifth of
// a second, whatever the helper has heard of the last, the last place over a corner of the terminal.
// The terminal handles nothing of it until it goes on, and what it then draws of what shows answers,
// though the corners asked at earlier places no longer show. Each of three new helpers' texts is typed
// whole and reads right.
TEST_F(LongLivedDisplay, ABusyTerminalWithARealTerminalDraggedOverItIsTypedIntoOnceItGoesOn) {
    const vldtest::WindowManager manager(server.display());
    ASSERT_TRUE(manager.ready());
    const std::unique_ptr<RealProgram> placed = terminal(false, true);
    RealProgram& xterm = *placed;
    ASSERT_TRUE(xterm.ready());
    RealProgram moved(RealProgram::xterm, server.display());
    ASSERT_TRUE(moved.ready());
    const std::unique_ptr<vld::XConnection> x =
        vld::XConnection::open(server.display().toLatin1().constData());
    ASSERT_TRUE(x);
    XResizeWindow(x->display(), moved.windowId(), 200, 150);
    // Moved and raised as `xdotool windowmove` and `windowraise` do it.
    auto moveTo = [&](QPoint place) {
        XWindowChanges changes{};
        changes.x = place.x();
        changes.y = place.y();
        XConfigureWindow(x->display(), moved.windowId(), CWX | CWY, &changes);
        XRaiseWindow(x->display(), moved.windowId());
        XSync(x->display(), False);
    };
    const QPoint places[] = {{50, 50}, {700, 200}, {60, 180}, {500, 60}, {40, 200}, {600, 250}};
    for (int text = 0; text < 3; ++text) {
        SCOPED_TRACE(text);
        // Each text begins with the terminal showing whole, the last place covering its corner.
        moveTo({550, 400});
        // The window manager places its frame there, the window inside it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QRect(550, 400, 30, 50).contains(moved.place().topLeft()); },
                                    10000));
        xterm.focus();
        xterm.pause();
        const std::unique_ptr<HelperProcess> asking = helper();
        const QString sent = newHan(2 * round + 100);
        asking->send({{"id", "t"}, {"op", "text"}, {"text", sent}});
        for (const QPoint& place : places) {
            QTest::qWait(200); // a person's pace
            moveTo(place);
        }
        QTest::qWait(200);
        xterm.resume();
        expectTypedAndRead(asking->reply("t", 15000), sent, reads(xterm, sent.size()));
        EXPECT_EQ(asking->finish(), 0);
    }
}
