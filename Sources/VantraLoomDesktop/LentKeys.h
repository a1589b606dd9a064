#pragma once

#include "HelperRecord.h"

#include <QtGlobal>
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

struct _XDisplay;

namespace vld {

class ReaderWatch;

// Spare keys (those the keymap leaves without symbols) lent symbols for texts, by this helper and by
// the others on the display. A spare key carries up to four groups of two levels: eight places, each
// typed with its group latched and, for the second level, Shift. The group and level travel in each key
// event, so a program that reads late still reads the symbol meant, and a text's symbols go on the keys
// in one keymap change (a notice every program on the display handles) before its first key.
//
// A lent place in the keyboard's own groups keeps its symbol until a text needs it for another symbol or
// its helper ends, as remote desktop servers keep the symbols they add: a program that reads late, or
// types the same character again, finds it there. Places in groups beyond the keyboard's own go back
// once read, so that the person's layouts are theirs between texts. A place that a program may still
// read keeps its symbol for that program alone.
//
// Which helper a key belongs to is told by the records on the display: the latest taking holds. A
// helper takes another's key only once every program it was typed into has read it. Keys are looked
// at anew for each text, under the display's lock, as other helpers change them in between.
class LentKeys {
public:
    static constexpr int groups = 4; // as many as XKB gives a key
    static constexpr int places = static_cast<int>(HelperRecord::places);
    using Symbols = std::array<unsigned long, HelperRecord::places>;

    // A press of a place that a program may not have read yet.
    struct Reading {
        unsigned long reader = 0;
        std::uint64_t program = 0; // which program `reader` was then
        quint64 press = 0;         // the count of presses when it was typed
    };
    // One place of a lent key.
    struct Level {
        unsigned long keysym = 0; // NoSymbol: not lent
        std::vector<Reading> readings;
    };
    struct Key {
        unsigned keycode = 0;
        Level levels[HelperRecord::places]; // by place: group * 2 + level
        bool mine = false; // lent by this helper: listed in its record, given back when it ends
        std::uint32_t generation = 0;
        // What the key shows until its change is written: a helper ended meanwhile left it so.
        std::optional<Symbols> former;
        Symbols symbols() const;
    };
    struct Place {
        std::size_t key; // index into the lent keys
        int level;       // group * 2 + level
        int group() const { return level / 2; }
        bool shifted() const { return level % 2 != 0; }
        bool operator==(const Place&) const = default;
    };
    // Makes a reading of `window`, which another helper recorded as a program that may not have read
    // a press: a press of its own, typed now, that the program is asked about.
    using Adopt = std::function<std::optional<Reading>(unsigned long window)>;

    explicit LentKeys(const ReaderWatch& watch) : watch(watch) {}

    // Reads the display's keymap and the records of the other helpers (`others`, running or not):
    // - a key that shows what a running helper took it for last is that helper's, held for the
    //   programs any record lists as readers of what it shows;
    // - a key that shows what a helper no longer running took it for last becomes this helper's, held
    //   as such, or is given back where no program may still read it; so is one that shows what it
    //   showed before such a helper's change;
    // - keys without any symbol that no record claims are free.
    // Printable ASCII, Return and Tab that the keyboard has on its own keys go to `own`, with their
    // key and whether they are on its shifted level. Returns whether keys were given back.
    bool survey(_XDisplay* dpy, const std::vector<HelperRecord::Entry>& others, const Adopt& adopt,
                std::map<unsigned long, std::pair<unsigned, bool>>& own);
    // Whether texts may type shifted levels (neither Shift nor Lock is on), and in groups other than
    // the first (the group is the one locked, nothing else shifts it).
    void setShiftLevel(bool typable) { shiftLevel = typable; }
    void setGroups(bool typable) { moreGroups = typable; }

    // The place `keysym` takes in a text typed into the program `reader`, none of `batched` (the places
    // the running batch is still to type). Places a program that reads the core keymap reads right
    // (the first two groups) come before the others, whatever texts took them before: of each of the
    // two, a place that carries `keysym` already (typed without a keymap change), an empty place of a
    // lent key or a free key, or else a place every program has read. A place that takes the symbol
    // waits in `relabelled` to be written; either way it becomes this helper's.
    std::optional<Place> place(unsigned long keysym, unsigned long reader, const std::vector<Place>& batched);
    // The groups of the keyboard's own keys (the person's layouts), as the last survey found them.
    int ownGroupCount() const { return ownGroups; }
    // The spare key no text lends, as the last survey found it (0: none is free): it carries no symbol
    // on any group or level, so that a press of it asks where keys go and types nothing (KeyProbe).
    unsigned askingKey() const { return asking; }
    // Whether this helper lends places in groups beyond the keyboard's own.
    bool beyondOwnGroups() const;
    // Takes back the places beyond the keyboard's own groups that every program has read, to be
    // written by `write` in one change of the keymap: between texts the person's layouts are their
    // own, and a layout switch steps through them alone.
    void trim(_XDisplay* dpy, const std::vector<HelperRecord::Entry>& others);
    // Writes the symbols of the keys waiting to be, in one change of the keymap.
    void write(_XDisplay* dpy);
    // The press of the place, the `press`th, typed into `reader` (program `program`).
    void typed(Place place, unsigned long reader, std::uint64_t program, quint64 press);

    unsigned keycode(Place place) const { return keys[place.key].keycode; }
    // The programs other than `reader` that have still to read some lent place.
    std::vector<unsigned long> holders(unsigned long reader) const;
    // Gives this helper's keys whose programs have read them their empty symbols back, now, but for
    // those another helper has taken since (as `others` tell). Those a program has still to read stay
    // this helper's, for its record to tell the next helper.
    void giveBack(_XDisplay* dpy, const std::vector<HelperRecord::Entry>& others);
    // Forgets every key: the connection that lent them is gone.
    void clear();
    bool empty() const {
        return std::none_of(keys.begin(), keys.end(), [](const Key& key) { return key.mine; });
    }
    // This helper's keys with their symbols and the programs that may still read them, for its record.
    std::vector<HelperRecord::Key> recorded() const;
    // Whether every program has read this helper's keys.
    bool allRead() const;
    // The programs that have still to read this helper's keys.
    std::vector<unsigned long> unread() const;

private:
    bool available(const Level& level, unsigned long reader) const;
    bool typable(const Key& key, int level) const;
    bool groupsTypable() const { return moreGroups && xkb; }
    bool isRead(const Reading& reading) const;
    bool isRead(const Level& level) const;
    bool isRead(const Key& key) const;
    static void addReading(Level& level, const Reading& reading);
    // Whether a running helper took the key since this one did (`others` tell), with the same symbols.
    static bool takenSince(const Key& key, const std::vector<HelperRecord::Entry>& others);
    // Makes the key this helper's, as the latest taking.
    void take(Key& key);
    // Gives `symbols` to `place` of the key, to be written with the next change.
    Place relabel(std::size_t key, int level, unsigned long keysym);
    // Of the places at `levels`: one that carries `keysym` for `reader`; an empty one `keysym` may take;
    // one every program has read that it may take, none of `batched`.
    std::optional<Place> carrier(unsigned long keysym, unsigned long reader, std::span<const int> levels);
    std::optional<Place> vacant(unsigned long keysym, std::span<const int> levels);
    std::optional<Place> spent(unsigned long keysym, const std::vector<Place>& batched,
                               std::span<const int> levels);
    // Whether `keysym` may go on the place: typable, and not the symbol of the group's other level.
    bool fits(const Key& key, int level, unsigned long keysym) const;

    const ReaderWatch& watch;
    std::vector<Key> keys;
    std::vector<unsigned> free;
    unsigned asking = 0;
    std::vector<std::size_t> relabelled; // keys whose symbols are still to be written
    std::uint32_t generation = 0;        // the latest taking known on the display
    bool shiftLevel = false;
    bool moreGroups = false;
    bool xkb = false;  // the keymap is read and written as XKB's, with its groups
    int ownGroups = 1; // the groups of the keyboard's own keys
};

// Writes `symbols` to each key of `keys` in one change of the keymap: each group whose second level is
// NoSymbol with one level, and as many groups as the last with a symbol. All NoSymbol leaves the key
// without any. False where the server takes no XKB keymap change.
bool writeLent(_XDisplay* dpy, const std::vector<std::pair<unsigned, LentKeys::Symbols>>& keys);

} // namespace vld
