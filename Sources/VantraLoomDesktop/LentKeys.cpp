#include "LentKeys.h"

#include "ReaderWatch.h"

#include <algorithm>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vld {
namespace {

// Whether `map` (the keymap from `minKeycode` to `maxKeycode`, `perKeycode` symbols a key) still
// gives `key` the symbols lent to it.
bool stillLent(const KeySym* map, int minKeycode, int maxKeycode, int perKeycode, const LentKeys::Key& key) {
    const int code = static_cast<int>(key.keycode);
    return map && code >= minKeycode && code <= maxKeycode &&
           showsLent(map + (code - minKeycode) * perKeycode, perKeycode,
                     {key.keycode, key.levels[0].keysym, key.levels[1].keysym});
}

} // namespace

void LentKeys::readKeymap(Display* dpy, std::map<unsigned long, std::pair<unsigned, bool>>& own) {
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
    KeySym* map =
        XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &perKeycode);
    free.clear();
    relabelled.clear();
    for (int keycode = minKeycode; map && keycode <= maxKeycode; ++keycode) {
        const KeySym* syms = map + (keycode - minKeycode) * perKeycode;
        if (std::all_of(syms, syms + perKeycode, [](KeySym sym) { return sym == NoSymbol; })) {
            free.push_back(static_cast<unsigned>(keycode));
        }
        for (int level = 0; level < std::min(perKeycode, 2); ++level) {
            const KeySym sym = syms[level];
            if (((sym >= 0x20 && sym <= 0x7e) || sym == XK_Return || sym == XK_Tab) && !own.count(sym)) {
                own[sym] = {static_cast<unsigned>(keycode), level == 1};
            }
        }
    }
    // A key lent before that shows other symbols now was taken back by a new keymap.
    std::erase_if(keys,
                  [&](const Key& key) { return !stillLent(map, minKeycode, maxKeycode, perKeycode, key); });
    if (map) {
        XFree(map);
    }
}

std::optional<LentKeys::Place> LentKeys::carrying(unsigned long keysym, unsigned long reader) const {
    for (std::size_t index = 0; index < keys.size(); ++index) {
        for (int level = 0; level < 2; ++level) {
            const Level& lentLevel = keys[index].levels[level];
            if (lentLevel.keysym == keysym && typable(keys[index], level) && available(lentLevel, reader)) {
                return Place{index, level};
            }
        }
    }
    return std::nullopt;
}

std::optional<LentKeys::Place> LentKeys::lend(unsigned long keysym, unsigned long reader,
                                              const std::vector<Place>& batched) {
    std::optional<Place> chosen;
    if (!free.empty()) {
        keys.push_back({free.back(), {}});
        free.pop_back();
        chosen = Place{keys.size() - 1, 0};
    }
    if (!chosen) {
        for (std::size_t index = 0; index < keys.size(); ++index) {
            for (int level = 0; level < 2; ++level) {
                const Level& lentLevel = keys[index].levels[level];
                const Place place{index, level};
                if (lentLevel.keysym && typable(keys[index], level) && available(lentLevel, reader) &&
                    std::find(batched.begin(), batched.end(), place) == batched.end() &&
                    (!chosen || lentLevel.typing < keys[chosen->key].levels[chosen->level].typing)) {
                    chosen = place;
                }
            }
        }
    }
    if (!chosen && shiftLevel) {
        // The shifted level of a key whose plain one another program has still to read: that program
        // reads its presses, made without Shift, as before.
        for (std::size_t index = 0; index < keys.size() && !chosen; ++index) {
            const Key& key = keys[index];
            if (!key.levels[1].keysym && !available(key.levels[0], reader)) {
                chosen = Place{index, 1};
            }
        }
    }
    if (!chosen) {
        return std::nullopt;
    }
    keys[chosen->key].levels[chosen->level] = Level{keysym};
    if (std::find(relabelled.begin(), relabelled.end(), chosen->key) == relabelled.end()) {
        relabelled.push_back(chosen->key);
    }
    return chosen;
}

void LentKeys::write(Display* dpy) {
    if (relabelled.empty()) {
        return;
    }
    // One change for the whole batch, so that programs hear of it once. A program that reads the
    // keymap again as soon as it hears of a change (Tk, Xt programs) forgets every change it hears of
    // while it does so (Xlib clears its list of pending changes after the read): a key changed by a
    // second notice of the same batch would keep its old symbols there.
    if (!writeAtOnce(dpy)) {
        for (const std::size_t index : relabelled) {
            const Key& key = keys[index];
            std::vector<KeySym> syms(static_cast<std::size_t>(perKeycode), key.levels[0].keysym);
            for (std::size_t column = 1; key.levels[1].keysym && column < syms.size(); column += 2) {
                syms[column] = key.levels[1].keysym;
            }
            XChangeKeyboardMapping(dpy, static_cast<int>(key.keycode), perKeycode, syms.data(), 1);
        }
    }
    relabelled.clear();
}

bool LentKeys::writeAtOnce(Display* dpy) {
    XkbDescPtr xkb = XkbGetMap(dpy, XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) {
        return false;
    }
    unsigned first = xkb->max_key_code, last = xkb->min_key_code;
    bool fits = true;
    for (const std::size_t index : relabelled) {
        const Key& key = keys[index];
        const unsigned keycode = key.keycode;
        if (keycode < xkb->min_key_code || keycode > xkb->max_key_code) {
            fits = false;
            break;
        }
        first = std::min(first, keycode);
        last = std::max(last, keycode);
        const bool shifted = key.levels[1].keysym != NoSymbol;
        KeySym* syms = XkbResizeKeySyms(xkb, static_cast<int>(keycode), shifted ? 2 : 1);
        if (!syms) {
            fits = false;
            break;
        }
        // One group: the plain symbol alone on every level, or with the shifted one on Shift.
        XkbSymMapPtr map = &xkb->map->key_sym_map[keycode];
        map->kt_index[0] = shifted ? XkbTwoLevelIndex : XkbOneLevelIndex;
        map->group_info = XkbSetGroupInfo(1, XkbWrapIntoRange, 0);
        map->width = shifted ? 2 : 1;
        syms[0] = key.levels[0].keysym;
        if (shifted) {
            syms[1] = key.levels[1].keysym;
        }
    }
    // The keys between the first and the last changed go with their own symbols, unchanged.
    XkbMapChangesRec changes{};
    changes.changed = XkbKeySymsMask;
    changes.first_key_sym = static_cast<KeyCode>(first);
    changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
    const bool written = fits && XkbChangeMap(dpy, xkb, &changes);
    XkbFreeKeyboard(xkb, 0, True);
    return written;
}

void LentKeys::typed(Place place, unsigned long reader, quint64 press, std::chrono::milliseconds at) {
    Level& level = keys[place.key].levels[place.level];
    level.typing = press;
    level.reader = reader;
    level.typed = at;
}

std::vector<unsigned long> LentKeys::holders(unsigned long reader) const {
    std::set<unsigned long> holding;
    for (const Key& key : keys) {
        for (const Level& level : key.levels) {
            if (level.keysym && level.reader != reader && !isRead(level)) {
                holding.insert(level.reader);
            }
        }
    }
    return {holding.begin(), holding.end()};
}

bool LentKeys::allRead() const {
    return std::all_of(keys.begin(), keys.end(),
                       [&](const Key& key) { return isRead(key.levels[0]) && isRead(key.levels[1]); });
}

void LentKeys::giveBack(Display* dpy) {
    if (keys.empty()) {
        return;
    }
    if (dpy) {
        int minKeycode = 0, maxKeycode = 0;
        XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
        int width = 0;
        KeySym* map =
            XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &width);
        if (map) {
            std::vector<KeySym> none(static_cast<std::size_t>(width), NoSymbol);
            for (const Key& key : keys) {
                // Symbols a new keymap gave the key meanwhile stay.
                if (stillLent(map, minKeycode, maxKeycode, width, key)) {
                    XChangeKeyboardMapping(dpy, static_cast<int>(key.keycode), width, none.data(), 1);
                }
            }
            XFree(map);
        }
        XSync(dpy, False);
    }
    clear();
}

std::vector<LentKeyRecord::Key> LentKeys::recorded() const {
    std::vector<LentKeyRecord::Key> all;
    for (const Key& key : keys) {
        all.push_back({key.keycode, key.levels[0].keysym, key.levels[1].keysym});
    }
    return all;
}

void LentKeys::clear() {
    keys.clear();
    free.clear();
    relabelled.clear();
}

bool LentKeys::available(const Level& level, unsigned long reader) const {
    return level.keysym && (!level.typing || level.reader == reader || isRead(level));
}

bool LentKeys::typable(const Key& key, int level) const {
    return level == 0 ? shiftLevel || !key.levels[1].keysym : shiftLevel;
}

bool LentKeys::isRead(const Level& level) const {
    return !level.typing || watch.hasRead(level.reader, level.typing, level.typed);
}

} // namespace vld
