#include "LentKeys.h"

#include "ReaderWatch.h"

#include <algorithm>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vld {
namespace {

// The display's keymap, read once.
class Keymap {
public:
    explicit Keymap(Display* dpy) {
        XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
        map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &width);
    }
    ~Keymap() {
        if (map) {
            XFree(map);
        }
    }
    Keymap(const Keymap&) = delete;
    Keymap& operator=(const Keymap&) = delete;

    // The symbols of `keycode`; nullptr where the keymap has no such key.
    const KeySym* of(unsigned keycode) const {
        const int code = static_cast<int>(keycode);
        return map && code >= minKeycode && code <= maxKeycode ? map + (code - minKeycode) * width : nullptr;
    }
    bool shows(unsigned keycode, unsigned long plain, unsigned long shifted) const {
        const KeySym* syms = of(keycode);
        return syms && showsLent(syms, width, plain, shifted);
    }

    int minKeycode = 0, maxKeycode = 0, width = 0;
    KeySym* map = nullptr;
};

} // namespace

bool showsLent(const KeySym* syms, int width, unsigned long plain, unsigned long shifted) {
    return plain != NoSymbol && syms[0] == plain && (!shifted || (width > 1 && syms[1] == shifted));
}

bool LentKeys::survey(Display* dpy, const std::vector<HelperRecord::Entry>& others, const Adopt& adopt,
                      std::map<unsigned long, std::pair<unsigned, bool>>& own) {
    const Keymap keymap(dpy);
    perKeycode = keymap.width;
    free.clear();
    relabelled.clear();
    if (!keymap.map) {
        keys.clear();
        return false;
    }
    // What the records claim of each key: entries whose latest taking the key still shows.
    struct Claim {
        const HelperRecord::Entry* entry;
        const HelperRecord::Key* key;
    };
    std::map<unsigned, std::vector<Claim>> claims;
    std::set<unsigned> leftOver; // keys that show what they showed before a change of an ended helper
    for (const HelperRecord::Entry& entry : others) {
        for (const HelperRecord::Key& key : entry.state.keys) {
            generation = std::max(generation, key.generation);
            if (keymap.shows(key.keycode, key.plain, key.shifted)) {
                claims[key.keycode].push_back({&entry, &key});
            } else if (!entry.running && keymap.shows(key.keycode, key.formerPlain, key.formerShifted)) {
                leftOver.insert(key.keycode);
            }
        }
    }
    std::map<unsigned, Key> mine;
    for (Key& key : keys) {
        if (key.mine && keymap.shows(key.keycode, key.levels[0].keysym, key.levels[1].keysym)) {
            generation = std::max(generation, key.generation);
            key.former.reset();
            mine[key.keycode] = std::move(key);
        }
    }
    keys.clear();
    std::vector<unsigned> givenBack;
    for (int code = keymap.minKeycode; code <= keymap.maxKeycode; ++code) {
        const unsigned keycode = static_cast<unsigned>(code);
        const KeySym* syms = keymap.of(keycode);
        for (int level = 0; level < std::min(keymap.width, 2); ++level) {
            const KeySym sym = syms[level];
            if (((sym >= 0x20 && sym <= 0x7e) || sym == XK_Return || sym == XK_Tab) && !own.count(sym)) {
                own[sym] = {keycode, level == 1};
            }
        }
        const auto claimed = claims.find(keycode);
        const auto ours = mine.find(keycode);
        if (claimed == claims.end() && ours == mine.end()) {
            if (std::all_of(syms, syms + keymap.width, [](KeySym sym) { return sym == NoSymbol; })) {
                free.push_back(keycode);
            } else if (leftOver.count(keycode)) {
                givenBack.push_back(keycode);
            }
            continue;
        }
        // The latest taking holds.
        const Claim* latest = nullptr;
        if (claimed != claims.end()) {
            for (const Claim& claim : claimed->second) {
                if (!latest || claim.key->generation > latest->key->generation) {
                    latest = &claim;
                }
            }
        }
        Key key;
        bool endedOwner = false;
        if (ours != mine.end() && (!latest || ours->second.generation >= latest->key->generation)) {
            key = std::move(ours->second);
        } else {
            key.keycode = keycode;
            key.levels[0].keysym = latest->key->plain;
            key.levels[1].keysym = latest->key->shifted;
            key.generation = latest->key->generation;
            endedOwner = !latest->entry->running;
        }
        // Whatever program a record lists for what the key shows may still read it.
        if (claimed != claims.end()) {
            for (const Claim& claim : claimed->second) {
                for (int level = 0; level < 2; ++level) {
                    for (const unsigned long window : claim.key->readers[level]) {
                        if (const std::optional<Reading> reading = adopt(window)) {
                            addReading(key.levels[level], *reading);
                        }
                    }
                }
            }
        }
        if (endedOwner) {
            // Its helper is gone: the key is this helper's to give back once its programs have read it.
            if (isRead(key.levels[0]) && isRead(key.levels[1])) {
                givenBack.push_back(keycode);
                continue;
            }
            take(key);
        }
        keys.push_back(std::move(key));
    }
    if (!givenBack.empty()) {
        std::vector<KeySym> none(static_cast<std::size_t>(keymap.width), NoSymbol);
        for (const unsigned keycode : givenBack) {
            XChangeKeyboardMapping(dpy, static_cast<int>(keycode), keymap.width, none.data(), 1);
            free.push_back(keycode);
        }
    }
    return !givenBack.empty();
}

void LentKeys::addReading(Level& level, const Reading& reading) {
    // A program's later press read tells that it has read its earlier ones: one reading each.
    for (Reading& known : level.readings) {
        if (known.reader == reading.reader && known.program == reading.program) {
            if (reading.press > known.press) {
                known = reading;
            }
            return;
        }
    }
    level.readings.push_back(reading);
}

void LentKeys::take(Key& key) {
    key.mine = true;
    key.generation = ++generation;
}

std::optional<LentKeys::Place> LentKeys::carrying(unsigned long keysym, unsigned long reader) {
    for (std::size_t index = 0; index < keys.size(); ++index) {
        for (int level = 0; level < 2; ++level) {
            const Level& lentLevel = keys[index].levels[level];
            if (lentLevel.keysym == keysym && typable(keys[index], level) && available(lentLevel, reader)) {
                if (!keys[index].mine) {
                    take(keys[index]);
                }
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
        Key key;
        key.keycode = free.back();
        key.former = std::pair<unsigned long, unsigned long>{NoSymbol, NoSymbol};
        take(key);
        keys.push_back(std::move(key));
        free.pop_back();
        chosen = Place{keys.size() - 1, 0};
    }
    if (!chosen) {
        for (std::size_t index = 0; index < keys.size(); ++index) {
            for (int level = 0; level < 2; ++level) {
                const Level& lentLevel = keys[index].levels[level];
                const Place place{index, level};
                if (lentLevel.keysym && typable(keys[index], level) && isRead(lentLevel) &&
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
    Key& key = keys[chosen->key];
    if (!key.former) {
        key.former = std::pair{key.levels[0].keysym, key.levels[1].keysym};
    }
    take(key);
    key.levels[chosen->level] = Level{keysym, {}, 0};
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
    for (const std::size_t index : relabelled) {
        keys[index].former.reset();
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

void LentKeys::typed(Place place, unsigned long reader, std::uint64_t program, quint64 press,
                     std::chrono::milliseconds at) {
    Level& level = keys[place.key].levels[place.level];
    // Typed only where every other program has read it: the press of its reader is the one left.
    level.readings = {Reading{reader, program, press, at}};
    level.typing = press;
}

std::vector<unsigned long> LentKeys::holders(unsigned long reader) const {
    std::set<unsigned long> holding;
    for (const Key& key : keys) {
        for (const Level& level : key.levels) {
            for (const Reading& reading : level.readings) {
                if (level.keysym && reading.reader != reader && !isRead(reading)) {
                    holding.insert(reading.reader);
                }
            }
        }
    }
    return {holding.begin(), holding.end()};
}

bool LentKeys::allRead() const {
    return std::all_of(keys.begin(), keys.end(), [&](const Key& key) {
        return !key.mine || (isRead(key.levels[0]) && isRead(key.levels[1]));
    });
}

void LentKeys::giveBack(Display* dpy, const std::vector<HelperRecord::Entry>& others) {
    if (empty()) {
        clear();
        return;
    }
    const Keymap keymap(dpy);
    std::vector<KeySym> none(static_cast<std::size_t>(keymap.width), NoSymbol);
    std::vector<Key> kept;
    for (Key& key : keys) {
        if (!key.mine || !keymap.shows(key.keycode, key.levels[0].keysym, key.levels[1].keysym)) {
            continue; // symbols a new keymap or another client gave the key meanwhile stay
        }
        if (!isRead(key.levels[0]) || !isRead(key.levels[1])) {
            kept.push_back(std::move(key)); // a program has still to read it: it stays, as the record tells
            continue;
        }
        // A running helper that took the key since, with the same symbols, keeps it.
        const bool takenSince = std::any_of(others.begin(), others.end(), [&](const auto& entry) {
            return entry.running && std::any_of(entry.state.keys.begin(), entry.state.keys.end(),
                                                [&](const HelperRecord::Key& theirs) {
                                                    return theirs.keycode == key.keycode &&
                                                           theirs.generation > key.generation;
                                                });
        });
        if (!takenSince) {
            XChangeKeyboardMapping(dpy, static_cast<int>(key.keycode), keymap.width, none.data(), 1);
        }
    }
    XSync(dpy, False);
    clear();
    keys = std::move(kept);
}

std::vector<HelperRecord::Key> LentKeys::recorded() const {
    std::vector<HelperRecord::Key> all;
    for (const Key& key : keys) {
        if (!key.mine) {
            continue;
        }
        HelperRecord::Key entry;
        entry.keycode = key.keycode;
        entry.generation = key.generation;
        entry.plain = key.levels[0].keysym;
        entry.shifted = key.levels[1].keysym;
        if (key.former) {
            entry.formerPlain = key.former->first;
            entry.formerShifted = key.former->second;
        }
        for (int level = 0; level < 2; ++level) {
            for (const Reading& reading : key.levels[level].readings) {
                std::vector<unsigned long>& readers = entry.readers[level];
                if (!isRead(reading) && readers.size() < HelperRecord::maxReaders &&
                    std::find(readers.begin(), readers.end(), reading.reader) == readers.end()) {
                    readers.push_back(reading.reader);
                }
            }
        }
        all.push_back(std::move(entry));
    }
    return all;
}

void LentKeys::clear() {
    keys.clear();
    free.clear();
    relabelled.clear();
}

bool LentKeys::available(const Level& level, unsigned long reader) const {
    return level.keysym &&
           std::all_of(level.readings.begin(), level.readings.end(), [&](const Reading& reading) {
               return (reading.reader == reader && reading.program == watch.program(reader)) ||
                      isRead(reading);
           });
}

bool LentKeys::typable(const Key& key, int level) const {
    return level == 0 ? shiftLevel || !key.levels[1].keysym : shiftLevel;
}

bool LentKeys::isRead(const Reading& reading) const {
    return watch.hasRead(reading.reader, reading.program, reading.press, reading.at);
}

bool LentKeys::isRead(const Level& level) const {
    return std::all_of(level.readings.begin(), level.readings.end(),
                       [this](const Reading& reading) { return isRead(reading); });
}

} // namespace vld
