#include "LentKeys.h"

#include "ReaderWatch.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace vld {
namespace {

using Symbols = LentKeys::Symbols;

bool anySymbol(const Symbols& symbols) {
    return std::any_of(symbols.begin(), symbols.end(), [](unsigned long sym) { return sym != NoSymbol; });
}

// Whether `sym` is the capital of a letter with a small one. A program that reads the core keymap
// takes a key whose level holds it alone for the pair (small, capital), and reads the small letter
// without Shift: such a symbol is written on the group's second level too.
bool capital(unsigned long sym) {
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(sym, &lower, &upper);
    return sym != NoSymbol && lower != sym;
}

// The places a text takes, in order: those a program that reads the core keymap also reads right
// (the first two groups, both levels) before the others, and of each two groups the plain levels
// first, as Shift is two more events.
constexpr int coreLevels[] = {0, 2, 1, 3};
constexpr int otherLevels[] = {4, 6, 5, 7};

// The display's keymap, read once: XKB's, with its groups, or where the server has none the core one,
// whose first two symbols of a key are its two levels.
class Keymap {
public:
    explicit Keymap(Display* dpy) : xkb(XkbGetMap(dpy, XkbKeySymsMask, XkbUseCoreKbd)) {
        if (xkb) {
            minKeycode = xkb->min_key_code;
            maxKeycode = xkb->max_key_code;
            return;
        }
        XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
        core =
            XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &width);
    }
    ~Keymap() {
        if (xkb) {
            XkbFreeKeyboard(xkb, 0, True);
        }
        if (core) {
            XFree(core);
        }
    }
    Keymap(const Keymap&) = delete;
    Keymap& operator=(const Keymap&) = delete;

    bool read() const { return xkb || core; }
    bool isXkb() const { return xkb != nullptr; }

    // The symbol at each place of `keycode`: the key's group and level, NoSymbol where it has none.
    Symbols of(unsigned keycode) const {
        Symbols symbols{};
        const int code = static_cast<int>(keycode);
        if (code < minKeycode || code > maxKeycode) {
            return symbols;
        }
        if (xkb) {
            const int groups = std::min<int>(XkbKeyNumGroups(xkb, code), LentKeys::groups);
            const int levels = std::min<int>(XkbKeyGroupsWidth(xkb, code), 2);
            for (int group = 0; group < groups; ++group) {
                for (int level = 0; level < levels; ++level) {
                    symbols[static_cast<std::size_t>(group * 2 + level)] =
                        XkbKeySymEntry(xkb, code, level, group);
                }
                // A capital written on both levels is lent on the first alone.
                auto& second = symbols[static_cast<std::size_t>(group * 2 + 1)];
                if (second == symbols[static_cast<std::size_t>(group * 2)]) {
                    second = NoSymbol;
                }
            }
        } else if (core) {
            const KeySym* syms = core + (code - minKeycode) * width;
            for (int level = 0; level < std::min(width, 2); ++level) {
                symbols[static_cast<std::size_t>(level)] = syms[level];
            }
        }
        return symbols;
    }
    // How many groups the key has.
    int groups(unsigned keycode) const {
        const int code = static_cast<int>(keycode);
        return xkb ? XkbKeyNumGroups(xkb, code) : 1;
    }
    // Whether the key has no symbol at all, on any group or level.
    bool empty(unsigned keycode) const {
        const int code = static_cast<int>(keycode);
        if (xkb) {
            const KeySym* syms = XkbKeySymsPtr(xkb, code);
            return std::all_of(syms, syms + XkbKeyNumSyms(xkb, code),
                               [](KeySym sym) { return sym == NoSymbol; });
        }
        const KeySym* syms = core + (code - minKeycode) * width;
        return std::all_of(syms, syms + width, [](KeySym sym) { return sym == NoSymbol; });
    }
    // Whether the key shows `symbols` as they were lent: a new keymap may have given it its own.
    bool shows(unsigned keycode, const Symbols& symbols) const {
        return anySymbol(symbols) && of(keycode) == symbols;
    }

    int minKeycode = 0, maxKeycode = 0;

private:
    XkbDescPtr xkb = nullptr;
    KeySym* core = nullptr;
    int width = 0;
};

Symbols toSymbols(const std::optional<Symbols>& symbols) {
    return symbols ? *symbols : Symbols{};
}

} // namespace

bool writeLent(Display* dpy, const std::vector<std::pair<unsigned, Symbols>>& changes) {
    if (changes.empty()) {
        return true;
    }
    XkbDescPtr xkb = XkbGetMap(dpy, XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) {
        return false;
    }
    unsigned first = xkb->max_key_code, last = xkb->min_key_code;
    bool fits = true;
    for (const auto& [keycode, symbols] : changes) {
        if (keycode < xkb->min_key_code || keycode > xkb->max_key_code) {
            fits = false;
            break;
        }
        first = std::min(first, keycode);
        last = std::max(last, keycode);
        int groups = 0;
        bool shifted = false;
        Symbols written = symbols;
        for (int group = 0; group < LentKeys::groups; ++group) {
            if (!written[group * 2 + 1] && capital(written[group * 2])) {
                written[group * 2 + 1] = written[group * 2];
            }
            if (written[group * 2] || written[group * 2 + 1]) {
                groups = group + 1;
            }
            shifted = shifted || written[group * 2 + 1];
        }
        const int width = shifted ? 2 : 1;
        KeySym* syms = XkbResizeKeySyms(xkb, static_cast<int>(keycode), groups * width);
        if (!syms) {
            fits = false;
            break;
        }
        // A group whose second level is not lent has one level: a press under Shift that cannot be
        // lifted reads its symbol as well.
        XkbSymMapPtr map = &xkb->map->key_sym_map[keycode];
        for (int group = 0; group < groups; ++group) {
            const bool twoLevels = written[group * 2 + 1] != NoSymbol;
            map->kt_index[group] = twoLevels ? XkbTwoLevelIndex : XkbOneLevelIndex;
            for (int level = 0; level < width; ++level) {
                syms[group * width + level] = written[group * 2 + level];
            }
        }
        map->group_info = XkbSetGroupInfo(groups, XkbWrapIntoRange, 0);
        map->width = static_cast<unsigned char>(width);
    }
    // The keys between the first and the last changed go with their own symbols, unchanged.
    XkbMapChangesRec request{};
    request.changed = XkbKeySymsMask;
    request.first_key_sym = static_cast<KeyCode>(first);
    request.num_key_syms = static_cast<unsigned char>(last - first + 1);
    const bool written = fits && XkbChangeMap(dpy, xkb, &request);
    XkbFreeKeyboard(xkb, 0, True);
    return written;
}

bool LentKeys::takenSince(const Key& key, const std::vector<HelperRecord::Entry>& others) {
    // A running helper that took the key since, with the same symbols, keeps it.
    return std::any_of(others.begin(), others.end(), [&](const auto& entry) {
        return entry.running && std::any_of(entry.state.keys.begin(), entry.state.keys.end(),
                                            [&](const HelperRecord::Key& theirs) {
                                                return theirs.keycode == key.keycode &&
                                                       theirs.generation > key.generation;
                                            });
    });
}

LentKeys::Symbols LentKeys::Key::symbols() const {
    Symbols symbols{};
    for (int place = 0; place < places; ++place) {
        symbols[place] = levels[place].keysym;
    }
    return symbols;
}

bool LentKeys::survey(Display* dpy, const std::vector<HelperRecord::Entry>& others, const Adopt& adopt,
                      std::map<unsigned long, std::pair<unsigned, bool>>& own) {
    const Keymap keymap(dpy);
    xkb = keymap.isXkb();
    ownGroups = 1;
    free.clear();
    asking = 0;
    relabelled.clear();
    if (!keymap.read()) {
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
            if (keymap.shows(key.keycode, key.symbols)) {
                claims[key.keycode].push_back({&entry, &key});
            } else if (!entry.running && keymap.shows(key.keycode, key.former)) {
                leftOver.insert(key.keycode);
            }
        }
    }
    std::map<unsigned, Key> mine;
    for (Key& key : keys) {
        if (key.mine && keymap.shows(key.keycode, key.symbols())) {
            generation = std::max(generation, key.generation);
            key.former.reset();
            mine[key.keycode] = std::move(key);
        }
    }
    keys.clear();
    std::vector<unsigned> givenBack;
    for (int code = keymap.minKeycode; code <= keymap.maxKeycode; ++code) {
        const unsigned keycode = static_cast<unsigned>(code);
        const auto claimed = claims.find(keycode);
        const auto ours = mine.find(keycode);
        if (claimed == claims.end() && ours == mine.end()) {
            if (keymap.empty(keycode)) {
                free.push_back(keycode);
            } else if (leftOver.count(keycode)) {
                givenBack.push_back(keycode);
            } else {
                // The keyboard's own key: what its first group types.
                ownGroups = std::max(ownGroups, keymap.groups(keycode));
                const Symbols syms = keymap.of(keycode);
                for (int level = 0; level < 2; ++level) {
                    const KeySym sym = syms[level];
                    if (((sym >= 0x20 && sym <= 0x7e) || sym == XK_Return || sym == XK_Tab) &&
                        !own.count(sym)) {
                        own[sym] = {keycode, level == 1};
                    }
                }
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
            for (int place = 0; place < places; ++place) {
                key.levels[place].keysym = latest->key->symbols[place];
            }
            key.generation = latest->key->generation;
            endedOwner = !latest->entry->running;
        }
        // Whatever program a record lists for what the key shows may still read it.
        if (claimed != claims.end()) {
            for (const Claim& claim : claimed->second) {
                for (int place = 0; place < places; ++place) {
                    for (const unsigned long window : claim.key->readers[place]) {
                        if (const std::optional<Reading> reading = adopt(window)) {
                            addReading(key.levels[place], *reading);
                        }
                    }
                }
            }
        }
        if (endedOwner) {
            // Its helper is gone: the key is this helper's to give back once its programs have read it.
            if (isRead(key)) {
                givenBack.push_back(keycode);
                continue;
            }
            take(key);
        }
        keys.push_back(std::move(key));
    }
    if (!givenBack.empty()) {
        std::vector<std::pair<unsigned, Symbols>> none;
        for (const unsigned keycode : givenBack) {
            none.emplace_back(keycode, Symbols{});
            free.push_back(keycode);
        }
        if (!writeLent(dpy, none)) {
            for (const unsigned keycode : givenBack) {
                KeySym empty[2] = {NoSymbol, NoSymbol};
                XChangeKeyboardMapping(dpy, static_cast<int>(keycode), 2, empty, 1);
            }
        }
    }
    // The lowest free key is never lent: pressed, it types nothing anywhere, and tells where keys go.
    // Every helper keeps the same one.
    if (const auto lowest = std::min_element(free.begin(), free.end()); lowest != free.end()) {
        asking = *lowest;
        free.erase(lowest);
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

LentKeys::Place LentKeys::relabel(std::size_t index, int level, unsigned long keysym) {
    Key& key = keys[index];
    if (!key.former) {
        key.former = key.symbols();
    }
    take(key);
    key.levels[level] = Level{keysym, {}};
    if (std::find(relabelled.begin(), relabelled.end(), index) == relabelled.end()) {
        relabelled.push_back(index);
    }
    return Place{index, level};
}

std::optional<LentKeys::Place> LentKeys::place(unsigned long keysym, unsigned long reader,
                                               const std::vector<Place>& batched) {
    for (const std::span<const int> levels : {std::span(coreLevels), std::span(otherLevels)}) {
        if (std::optional<Place> found = carrier(keysym, reader, levels)) {
            if (!keys[found->key].mine) {
                take(keys[found->key]);
            }
            return found;
        }
        if (std::optional<Place> found = vacant(keysym, levels)) {
            return found;
        }
        if (std::optional<Place> found = spent(keysym, batched, levels)) {
            return found;
        }
    }
    return std::nullopt;
}

bool LentKeys::fits(const Key& key, int level, unsigned long keysym) const {
    return typable(key, level) && key.levels[level ^ 1].keysym != keysym;
}

std::optional<LentKeys::Place> LentKeys::carrier(unsigned long keysym, unsigned long reader,
                                                 std::span<const int> levels) {
    for (const int level : levels) {
        for (std::size_t index = 0; index < keys.size(); ++index) {
            const Level& lentLevel = keys[index].levels[level];
            if (lentLevel.keysym == keysym && typable(keys[index], level) && available(lentLevel, reader)) {
                return Place{index, level};
            }
        }
    }
    return std::nullopt;
}

std::optional<LentKeys::Place> LentKeys::vacant(unsigned long keysym, std::span<const int> levels) {
    // Of one place, a key this helper lends before a free key before one another helper lent.
    for (const int level : levels) {
        for (const bool ownKeys : {true, false}) {
            for (std::size_t index = 0; index < keys.size(); ++index) {
                const Key& key = keys[index];
                if (key.mine == ownKeys && !key.levels[level].keysym && fits(key, level, keysym)) {
                    return relabel(index, level, keysym);
                }
            }
            if (ownKeys && level == 0 && !free.empty()) {
                Key key;
                key.keycode = free.back();
                key.former = Symbols{};
                free.pop_back();
                keys.push_back(std::move(key));
                return relabel(keys.size() - 1, 0, keysym);
            }
        }
    }
    return std::nullopt;
}

std::optional<LentKeys::Place> LentKeys::spent(unsigned long keysym, const std::vector<Place>& batched,
                                               std::span<const int> levels) {
    for (const int level : levels) {
        for (std::size_t index = 0; index < keys.size(); ++index) {
            const Place place{index, level};
            if (keys[index].levels[level].keysym && fits(keys[index], level, keysym) &&
                isRead(keys[index].levels[level]) &&
                std::find(batched.begin(), batched.end(), place) == batched.end()) {
                return relabel(index, level, keysym);
            }
        }
    }
    return std::nullopt;
}

bool LentKeys::beyondOwnGroups() const {
    return std::any_of(keys.begin(), keys.end(), [&](const Key& key) {
        return key.mine && std::any_of(std::begin(key.levels) + ownGroups * 2, std::end(key.levels),
                                       [](const Level& level) { return level.keysym != NoSymbol; });
    });
}

void LentKeys::trim(Display* dpy, const std::vector<HelperRecord::Entry>& others) {
    const Keymap keymap(dpy);
    for (std::size_t index = 0; index < keys.size(); ++index) {
        Key& key = keys[index];
        if (!key.mine || !keymap.shows(key.keycode, key.symbols()) || takenSince(key, others)) {
            continue;
        }
        for (int place = ownGroups * 2; place < places; ++place) {
            if (key.levels[place].keysym && isRead(key.levels[place])) {
                if (!key.former) {
                    key.former = key.symbols();
                }
                key.levels[place] = Level{};
                if (std::find(relabelled.begin(), relabelled.end(), index) == relabelled.end()) {
                    relabelled.push_back(index);
                }
            }
        }
    }
}

void LentKeys::write(Display* dpy) {
    if (relabelled.empty()) {
        return;
    }
    // One change for the whole batch, so that programs hear of it once. A program that reads the
    // keymap again as soon as it hears of a change (Tk, Xt programs) forgets every change it hears of
    // while it does so (Xlib clears its list of pending changes after the read): a key changed by a
    // second notice of the same batch would keep its old symbols there.
    std::vector<std::pair<unsigned, Symbols>> changes;
    for (const std::size_t index : relabelled) {
        changes.emplace_back(keys[index].keycode, keys[index].symbols());
    }
    if (!writeLent(dpy, changes)) {
        // Without XKB a key has its first group alone.
        for (const auto& [keycode, symbols] : changes) {
            KeySym syms[2] = {symbols[0], symbols[1] ? symbols[1] : symbols[0]};
            XChangeKeyboardMapping(dpy, static_cast<int>(keycode), 2, syms, 1);
        }
    }
    for (const std::size_t index : relabelled) {
        keys[index].former.reset();
    }
    relabelled.clear();
}

void LentKeys::typed(Place place, unsigned long reader, std::uint64_t program, quint64 press) {
    Level& level = keys[place.key].levels[place.level];
    // Typed only where every other program has read it: the press of its reader is the one left.
    level.readings = {Reading{reader, program, press}};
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
    return std::all_of(keys.begin(), keys.end(), [&](const Key& key) { return !key.mine || isRead(key); });
}

std::vector<unsigned long> LentKeys::unread() const {
    std::set<unsigned long> readers;
    for (const Key& key : keys) {
        for (const Level& level : key.levels) {
            for (const Reading& reading : level.readings) {
                if (key.mine && !isRead(reading)) {
                    readers.insert(reading.reader);
                }
            }
        }
    }
    return {readers.begin(), readers.end()};
}

void LentKeys::giveBack(Display* dpy, const std::vector<HelperRecord::Entry>& others) {
    if (empty()) {
        clear();
        return;
    }
    const Keymap keymap(dpy);
    std::vector<std::pair<unsigned, Symbols>> none;
    std::vector<Key> kept;
    for (Key& key : keys) {
        if (!key.mine || !keymap.shows(key.keycode, key.symbols())) {
            continue; // symbols a new keymap or another client gave the key meanwhile stay
        }
        if (!isRead(key)) {
            kept.push_back(std::move(key)); // a program has still to read it: it stays, as the record tells
            continue;
        }
        if (!takenSince(key, others)) {
            none.emplace_back(key.keycode, Symbols{});
        }
    }
    // Through XKB, which also takes back the groups the keys added to the keyboard.
    if (!writeLent(dpy, none)) {
        for (const auto& [keycode, symbols] : none) {
            KeySym empty[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(dpy, static_cast<int>(keycode), 2, empty, 1);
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
        entry.symbols = key.symbols();
        entry.former = toSymbols(key.former);
        for (int place = 0; place < places; ++place) {
            for (const Reading& reading : key.levels[place].readings) {
                std::vector<unsigned long>& readers = entry.readers[place];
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
    asking = 0;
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
    if (level / 2 > 0 && !groupsTypable()) {
        return false;
    }
    if (!groupsTypable()) {
        // Typed in whatever group the keyboard is in: only a key of one group reads the same in all.
        for (int place = 2; place < places; ++place) {
            if (key.levels[place].keysym) {
                return false;
            }
        }
    }
    return level % 2 == 0 ? shiftLevel || !key.levels[level + 1].keysym : shiftLevel;
}

bool LentKeys::isRead(const Reading& reading) const {
    return watch.hasRead(reading.reader, reading.program, reading.press);
}

bool LentKeys::isRead(const Level& level) const {
    return std::all_of(level.readings.begin(), level.readings.end(),
                       [this](const Reading& reading) { return isRead(reading); });
}

bool LentKeys::isRead(const Key& key) const {
    return std::all_of(std::begin(key.levels), std::end(key.levels),
                       [this](const Level& level) { return isRead(level); });
}

} // namespace vld
