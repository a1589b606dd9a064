#include "ExposureChain.h"

#include "ShownPixels.h"

#include <algorithm>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

namespace vld {
namespace {

// Drawings of a pixel as keys are read, between two exposures, that tell it follows the keys.
constexpr int drawnWithKeysAtMost = 4;
// Drawings of two opposite corners that come this close together are one redrawing: the answer to
// some exposure, or of the whole window, not a clock or a cursor of the program's own.
constexpr std::chrono::milliseconds together{50};

// The least rectangle that holds all of `pixels`.
QRect span(const std::vector<ShownPixel>& pixels) {
    QRect spanned;
    for (const ShownPixel& pixel : pixels) {
        spanned |= QRect(pixel.x, pixel.y, 1, 1);
    }
    return spanned;
}

} // namespace

std::uint32_t ExposureChain::shared(TimePoint time) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

bool ExposureChain::Sent::complete() const {
    return std::all_of(pixels.begin(), pixels.end(), [](const Asked& pixel) { return pixel.drawn; });
}

std::vector<unsigned long> ExposureChain::Sent::undrawnWindows() const {
    std::vector<unsigned long> undrawn;
    bool anotherDrewAll = false;
    for (const Asked& pixel : pixels) {
        const auto drawnOfItsWindow = [&](const Asked& other) {
            return other.window == pixel.window && other.drawn;
        };
        const auto undrawnOfItsWindow = [&](const Asked& other) {
            return other.window == pixel.window && !other.drawn;
        };
        if (std::none_of(pixels.begin(), pixels.end(), drawnOfItsWindow)) {
            if (std::find(undrawn.begin(), undrawn.end(), pixel.window) == undrawn.end()) {
                undrawn.push_back(pixel.window);
            }
        } else if (std::none_of(pixels.begin(), pixels.end(), undrawnOfItsWindow)) {
            anotherDrewAll = true;
        }
    }
    return anotherDrewAll ? undrawn : std::vector<unsigned long>{};
}

void ExposureChain::watch(Display* watch, TimePoint now) {
    if (damage) {
        return;
    }
    // The report of what the window shows as the watch begins answers nothing.
    damageSerial = NextRequest(watch);
    damage = XDamageCreate(watch, topWindow, XDamageReportDeltaRectangles);
    XFlush(watch);
    // It may have been shown just before, and have still to draw what shows.
    shown = std::max(shown, 1);
    shownAt = now;
    for (Pixel& pixel : pixels) {
        pixel.watchedSince = now;
    }
}

void ExposureChain::unwatch(Display* watch) {
    if (!damage) {
        return;
    }
    if (watch) {
        XDamageDestroy(watch, damage);
        XFlush(watch);
    }
    damage = 0;
}

void ExposureChain::reportsTaken(Display* watch) {
    if (damage) {
        XDamageSubtract(watch, damage, None, None);
    }
}

void ExposureChain::refocused(TimePoint now) {
    shown = std::min(shown + 1, maxShown);
    shownAt = now;
}

void ExposureChain::reshown(TimePoint now, unsigned long serial) {
    shownSerial = std::max(shownSerial, serial);
    known = false;
    if (question && question->awaiting) {
        question->resend = true;
    }
    shown = std::min(shown + 1, maxShown);
    shownAt = now;
}

void ExposureChain::othersChanged(Display* watch, TimePoint now, unsigned long serial) {
    // Followed whether or not its pixels were found again since the last change (they are not while
    // no exposure may be sent again): what comes to show meanwhile is the server's painting all the
    // same.
    if (damage && lookAt(watch)) {
        reshown(now, serial);
    }
}

bool ExposureChain::lookAt(Display* watch) {
    std::vector<QRect> shownNow = shownRegion(watch, topWindow, mute);
    if (shownNow == region) {
        return false;
    }
    region = std::move(shownNow);
    return true;
}

void ExposureChain::ask(Display* watch, quint64 covers, int othersWaiting, TimePoint now) {
    if (question) {
        return;
    }
    findPixels(watch, now);
    Question next;
    next.covers = covers;
    const std::vector<Pixel*> asked = toAsk(nextDiagonal, now);
    next.diagonal = asked.empty() ? nextDiagonal : asked.front()->diagonal;
    nextDiagonal = 1 - next.diagonal;
    // This helper's exposures left waiting count where they asked every pixel this one asks: their
    // drawings could pass for its answer.
    const auto leftBefore = std::count_if(leftovers.begin(), leftovers.end(), [&](const Sent& sent) {
        return std::all_of(asked.begin(), asked.end(), [&](const Pixel* pixel) {
            return std::any_of(sent.pixels.begin(), sent.pixels.end(), [&](const Sent::Asked& other) {
                return other.x == pixel->x && other.y == pixel->y;
            });
        });
    });
    next.needed = std::min<int>(maxSteps, 1 + static_cast<int>(leftBefore) + othersWaiting + shown);
    shown = 0;
    question = next;
}

std::vector<std::size_t> ExposureChain::askable(int diagonal, TimePoint now) const {
    std::vector<std::size_t> asked;
    // Two opposite corners: whatever a program redraws along one edge or in one corner as it reads
    // keys (a status line, a count) never covers both.
    for (const int side : {diagonal, 1 - diagonal}) {
        asked.clear();
        for (std::size_t at = 0; at < pixels.size(); ++at) {
            if (pixels[at].diagonal == side && pixels[at].trusted(now)) {
                asked.push_back(at);
            }
        }
        if (asked.size() == 2) {
            return asked;
        }
    }
    // Where those it draws as it reads keys leave no pair, the others, as long as two are left and
    // none is out only for a while.
    asked.clear();
    for (std::size_t at = 0; at < pixels.size(); ++at) {
        if (pixels[at].trusted(now)) {
            asked.push_back(at);
        } else if (!pixels[at].followsKeys) {
            return {};
        }
    }
    if (asked.size() < 2) {
        asked.clear();
    }
    return asked;
}

std::vector<ExposureChain::Pixel*> ExposureChain::toAsk(int diagonal, TimePoint now) {
    std::vector<Pixel*> asked;
    for (const std::size_t at : askable(diagonal, now)) {
        asked.push_back(&pixels[at]);
    }
    return asked;
}

std::optional<ExposureChain::TimePoint> ExposureChain::askedSince() const {
    return question && question->started ? std::optional(question->since) : std::nullopt;
}

std::optional<ExposureChain::TimePoint> ExposureChain::send(Display* watch, bool allowed, TimePoint now) {
    std::optional<TimePoint> ripe, later;
    if (!question || !damage) {
        return ripe;
    }
    if (question->awaiting) {
        later = passOverMute(watch, now);
        // The awaited exposure again where what shows of the window changed: its pixels may no longer
        // show, or where a window of it was passed over. Either drawing answers, both being sent after
        // the presses it covers.
        if (question->resend && allowed && question->again < maxAgain && sendStep(watch, true, now, ripe)) {
            question->resend = false;
        }
    } else if (question->steps < question->needed) {
        sendStep(watch, false, now, ripe);
    }
    if (later) {
        ripe = std::min(ripe.value_or(*later), *later);
    }
    return ripe;
}

void ExposureChain::findPixels(Display* watch, TimePoint now) {
    known = true;
    lookAt(watch);
    std::vector<Pixel> found;
    for (const ShownPixel& shownPixel : shownPixels(watch, topWindow, region)) {
        Pixel pixel{shownPixel.x,       shownPixel.y,       shownPixel.window,
                    shownPixel.windowX, shownPixel.windowY, now};
        pixel.diagonal = shownPixel.corner % 3 == 0 ? 0 : 1;
        // A pixel known before keeps how long it has been watched, and what was seen of it.
        for (const Pixel& before : pixels) {
            if (before.x == pixel.x && before.y == pixel.y) {
                pixel.watchedSince = before.watchedSince;
                pixel.doubtfulUntil = before.doubtfulUntil;
                pixel.doubtfulBefore = before.doubtfulBefore;
                pixel.idleDrawnAt = before.idleDrawnAt;
                pixel.followsKeys = before.followsKeys;
            }
        }
        found.push_back(pixel);
    }
    pixels = std::move(found);
}

bool ExposureChain::sendStep(Display* watch, bool again, TimePoint now, std::optional<TimePoint>& ripe) {
    if (!known) {
        findPixels(watch, now);
    }
    Question& asking = *question;
    std::vector<Pixel*> asked;
    for (Pixel* pixel : toAsk(asking.diagonal, now)) {
        if (now - pixel->watchedSince >= watchFirst) {
            asked.push_back(pixel);
        } else {
            ripe =
                std::min(ripe.value_or(pixel->watchedSince + watchFirst), pixel->watchedSince + watchFirst);
        }
    }
    // Every pixel chosen is asked at once, or none: the drawing of each is awaited.
    if (ripe) {
        return false;
    }
    if (asked.empty()) {
        return false; // its pixels are still watched (sent once they have been long enough), or none shows
    }
    if (!asking.started) {
        asking.started = true;
        asking.firstAt = shared(now);
    }
    asking.since = now;
    Sent sent;
    sent.at = shared(now);
    for (Pixel& pixel : pixels) {
        pixel.drawnWithKeys = 0;
    }
    // A pixel drawn since the reports were last taken in would not be reported when drawn again as the
    // answer: they are taken in first, with no other client's drawing in between.
    XGrabServer(watch);
    reportsTaken(watch);
    // One exposure per pixel, those of one window counted down to the last, as the server sends them.
    for (auto pixel = asked.begin(); pixel != asked.end(); ++pixel) {
        const int following = static_cast<int>(std::count_if(
            pixel + 1, asked.end(), [&](const Pixel* other) { return other->window == (*pixel)->window; }));
        XEvent event{};
        event.xexpose.type = Expose;
        event.xexpose.window = (*pixel)->window;
        event.xexpose.x = (*pixel)->windowX;
        event.xexpose.y = (*pixel)->windowY;
        event.xexpose.width = 1;
        event.xexpose.height = 1;
        event.xexpose.count = following;
        sent.pixels.push_back({(*pixel)->x, (*pixel)->y, (*pixel)->window, NextRequest(watch), false});
        XSendEvent(watch, (*pixel)->window, False, ExposureMask, &event);
    }
    XUngrabServer(watch);
    XFlush(watch);
    if (again) {
        ++asking.again;
    } else {
        asking.awaitedFrom = asking.sent.size();
        ++asking.steps;
    }
    asking.sent.push_back(std::move(sent));
    asking.awaiting = true;
    return true;
}

std::optional<ExposureChain::TimePoint> ExposureChain::passOverMute(Display* watch, TimePoint now) {
    std::optional<TimePoint> later;
    Question& asking = *question;
    for (auto sent = asking.sent.begin() + static_cast<std::ptrdiff_t>(asking.awaitedFrom);
         sent != asking.sent.end(); ++sent) {
        if (!sent->partlyDrawn || sent->judged) {
            continue;
        }
        // The exposures of one step are sent together and handled together: where the others' drawing
        // answered them, a window that has drawn nothing for the while a pixel is watched since will
        // draw nothing.
        const TimePoint due = *sent->partlyDrawn + watchFirst;
        if (now < due) {
            later = std::min(later.value_or(due), due);
            continue;
        }
        sent->judged = true;
        for (const unsigned long window : sent->undrawnWindows()) {
            // Never the top-level window itself: all else that shows lies inside it.
            if (window == topWindow || std::find(mute.begin(), mute.end(), window) != mute.end()) {
                continue;
            }
            // Only a window as thin beside what shows as a scroll bar: the other window's drawing may
            // have come with keys, before the program reached the exposure at all. Passed over, such a
            // window moves the corners asked no further than it is thick: a status line or a count
            // still never answers alone.
            std::vector<unsigned long> without = mute;
            without.push_back(window);
            const QRect spanned = span(shownPixels(watch, topWindow, shownRegion(watch, topWindow, mute)));
            const std::vector<QRect> leftShown = shownRegion(watch, topWindow, without);
            const QRect left = span(shownPixels(watch, topWindow, leftShown));
            if (left.isEmpty() || left.width() < spanned.width() * 3 / 4 ||
                left.height() < spanned.height() * 3 / 4) {
                continue;
            }
            if (mute.size() == maxMute) {
                mute.erase(mute.begin());
            }
            mute.push_back(window);
            region = leftShown; // nothing moved: only where its pixels are changed
            known = false;
            asking.resend = true;
        }
    }
    return later;
}

std::optional<quint64> ExposureChain::drawn(const QRect& area, unsigned long serial, const Reading& reading,
                                            TimePoint now, bool more) {
    if (serial > damageSerial) {
        for (Pixel& pixel : pixels) {
            pixel.inDrawing = pixel.inDrawing || area.contains(pixel.x, pixel.y);
        }
    }
    const std::optional<quint64> answer = drawnPart(area, serial, reading, now);
    if (!more) {
        drawingEnds();
    }
    return answer;
}

void ExposureChain::drawingEnds() {
    // A drawing of every pixel at once (a window redrawn whole) tells nothing of which of them follows
    // keys: only one that others were not drawn with does.
    const bool whole = !pixels.empty() && std::all_of(pixels.begin(), pixels.end(),
                                                      [](const Pixel& pixel) { return pixel.inDrawing; });
    for (Pixel& pixel : pixels) {
        if (pixel.keysDrawing && !whole) {
            // Drawn so again and again between two exposures (an answer draws it once), it is never
            // asked again.
            pixel.followsKeys = pixel.followsKeys || ++pixel.drawnWithKeys >= drawnWithKeysAtMost;
        }
        pixel.inDrawing = pixel.keysDrawing = false;
    }
}

std::optional<quint64> ExposureChain::drawnPart(const QRect& area, unsigned long serial,
                                                const Reading& reading, TimePoint now) {
    if (serial <= damageSerial) {
        return std::nullopt;
    }
    auto covers = [&](int x, int y) { return area.contains(x, y); };
    // What comes to show is painted by the server at once, before the program could draw: no answer
    // to an exposure sent before. (One sent after it came to show is drawn after that painting.) The
    // report of that painting may be heard well after the change, and a drawing of the program's
    // soon after a change heard late: the serial they were reported at tells them apart, where the
    // time they were heard does not.
    // Marks the pixels of `sent` drawn after it asked them; whether any was.
    auto mark = [&](Sent& sent) {
        bool any = false;
        for (Sent::Asked& pixel : sent.pixels) {
            if (covers(pixel.x, pixel.y) && serial >= pixel.serial &&
                !(serial <= shownSerial && shownSerial >= pixel.serial)) {
                pixel.drawn = any = true;
            }
        }
        return any;
    };
    bool awaited = false; // a pixel asked is drawn after its exposure: maybe part of its answer
    if (question && question->awaiting) {
        for (auto sent = question->sent.begin() + static_cast<std::ptrdiff_t>(question->awaitedFrom);
             sent != question->sent.end(); ++sent) {
            awaited = mark(*sent) || awaited;
            if (sent->complete()) {
                // Drawn with pixels it did not ask while keys are unread, it may be a copy the program
                // drew for those keys before it reached the exposure: one more step is answered after
                // it.
                const auto notAsked = [&](const Pixel& pixel) {
                    return pixel.inDrawing && std::none_of(sent->pixels.begin(), sent->pixels.end(),
                                                           [&](const Sent::Asked& asked) {
                                                               return asked.x == pixel.x &&
                                                                      asked.y == pixel.y;
                                                           });
                };
                if (reading.keysUnread && !question->oneMore &&
                    std::any_of(pixels.begin(), pixels.end(), notAsked)) {
                    question->oneMore = true;
                    ++question->needed;
                }
                return answered(now);
            }
            if (!sent->partlyDrawn && !sent->undrawnWindows().empty()) {
                sent->partlyDrawn = now;
            }
        }
    }
    // Without a question, a drawing of every pixel an exposure left waiting asked is its answer.
    if (!question && !leftovers.empty() && mark(leftovers.front())) {
        awaited = true;
        if (leftovers.front().complete()) {
            leftovers.erase(leftovers.begin());
            answeredAt = now;
        }
    }
    const bool afterShown = now - shownAt < aftermath;
    const bool typing = reading.keysUnread && now - reading.lastTyped < aftermath;
    const bool idle = !question && !reading.keysUnread &&
                      now - std::max(answeredAt, reading.lastTyped) > aftermath && !afterShown;
    for (Pixel& pixel : pixels) {
        if (!covers(pixel.x, pixel.y)) {
            continue;
        }
        if (typing && !awaited && !afterShown) {
            // Drawn as it reads the keys typed, before it could have reached an exposure: a status line
            // or a count, told once the drawing ends.
            pixel.keysDrawing = true;
        } else if (idle && !awaited) {
            // Drawn when nothing asked it to: of the program's own accord, or late for an exposure of
            // another helper or of the server. The first passes for an answer; the pixel is left out
            // for a while, unless two opposite corners are drawn at once, as an answer draws them.
            if (now - pixel.idleDrawnAt >= together) {
                pixel.doubtfulBefore = pixel.doubtfulUntil;
            }
            pixel.idleDrawnAt = now;
            pixel.doubtfulUntil = now + doubtFor;
        }
    }
    if (idle && !awaited) {
        // Two opposite corners drawn at once, as another helper's question asks them, or all of them,
        // as the window is redrawn whole, are an answer.
        for (const int side : {0, 1}) {
            const auto drawnTogether = [&](const Pixel& pixel) {
                return pixel.diagonal != side || now - pixel.idleDrawnAt < together;
            };
            const auto onSide = [&](const Pixel& pixel) { return pixel.diagonal == side; };
            if (std::count_if(pixels.begin(), pixels.end(), onSide) == 2 &&
                std::all_of(pixels.begin(), pixels.end(), drawnTogether)) {
                for (Pixel& pixel : pixels) {
                    if (onSide(pixel)) {
                        pixel.doubtfulUntil = pixel.doubtfulBefore;
                    }
                }
            }
        }
    }
    return std::nullopt;
}

std::optional<quint64> ExposureChain::answered(TimePoint now) {
    Question& asking = *question;
    ++asking.seen;
    asking.awaiting = false;
    answeredAt = now;
    if (asking.seen < asking.needed) {
        return std::nullopt; // another drawing is awaited, of an exposure sent after this one
    }
    // Everything sent before its first exposure is handled. Its later exposures may still wait where
    // the drawings seen answered others' in their place.
    handledFrom = asking.firstAt;
    // So are the server's exposures of its window shown anew, which the question counted: what it draws
    // from now on as it reads keys is drawn with them.
    shownAt = TimePoint{};
    leftovers.clear();
    for (Sent& sent : asking.sent) {
        if (asking.needed > 1 && &sent != &asking.sent.front()) {
            for (Sent::Asked& pixel : sent.pixels) {
                pixel.drawn = false;
            }
            leftovers.push_back(std::move(sent));
        }
    }
    answers = true;
    const quint64 covers = asking.covers;
    question.reset();
    return covers;
}

ExposureChain::Listed ExposureChain::listed() const {
    Listed listed;
    if (question) {
        if (question->awaiting) {
            for (auto sent = question->sent.begin() + static_cast<std::ptrdiff_t>(question->awaitedFrom);
                 sent != question->sent.end(); ++sent) {
                listed.sent.push_back(sent->at);
            }
        }
        listed.planned = question->needed - question->steps;
    }
    return listed;
}

bool ExposureChain::trusted(TimePoint now) const {
    return !known || !askable(nextDiagonal, now).empty();
}

bool ExposureChain::trustedLater() const {
    return !known || std::count_if(pixels.begin(), pixels.end(),
                                   [](const Pixel& pixel) { return !pixel.followsKeys; }) >= 2;
}

} // namespace vld
