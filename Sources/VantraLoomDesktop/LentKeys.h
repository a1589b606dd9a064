#pragma once

#include "LentKeyRecord.h"

#include <QtGlobal>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

struct _XDisplay;

namespace vld {

class ReaderWatch;

// Spare keys (those the keymap leaves without symbols) lent symbols for texts. A lent key keeps its
// symbols until a text needs the level for another symbol or the helper ends, as remote desktop
// servers keep the symbols they add: a program that reads late, or types the same character again,
// finds it there. A level that a program has still to read keeps its symbol for that program alone.
class LentKeys {
public:
    // One level of a lent key: the plain level, or the shifted one.
    struct Level {
        unsigned long keysym = 0;           // NoSymbol: not lent
        unsigned long reader = 0;           // the program it was last typed into
        quint64 typing = 0;                 // the count of presses when it was last typed; 0: not typed
                                            // since it took its symbol
        std::chrono::milliseconds typed{0}; // when the server had that press
    };
    struct Key {
        unsigned keycode;
        Level levels[2];
    };
    struct Place {
        std::size_t key; // index into the lent keys
        int level;
        bool operator==(const Place&) const = default;
    };

    explicit LentKeys(const ReaderWatch& watch) : watch(watch) {}

    // Reads the display's keymap: keys that show other symbols now were taken back by a new keymap,
    // and keys without any symbol are free to lend. Printable ASCII, Return and Tab that the keyboard
    // has on its own keys go to `own`, with their key and whether they are on its shifted level.
    void readKeymap(_XDisplay* dpy, std::map<unsigned long, std::pair<unsigned, bool>>& own);
    // Whether texts may type shifted levels (neither Shift nor Lock is on).
    void setShiftLevel(bool typable) { shiftLevel = typable; }

    // The place for `keysym` in a text typed into the program `reader` that carries it already: typed
    // without a keymap change.
    std::optional<Place> carrying(unsigned long keysym, unsigned long reader) const;
    // A place `keysym` may take for `reader` by a keymap change, none of `batched` (the places the
    // running batch is still to type): a free key, the level read longest ago, or a shifted level
    // whose plain one another program has still to read. It takes the symbol here, and its key waits
    // in `relabelled` to be written.
    std::optional<Place> lend(unsigned long keysym, unsigned long reader, const std::vector<Place>& batched);
    // Writes the symbols of the keys waiting to be.
    void write(_XDisplay* dpy);
    bool writesWaiting() const { return !relabelled.empty(); }
    // The press of the place's level, the `press`th, typed into `reader` at `at`.
    void typed(Place place, unsigned long reader, quint64 press, std::chrono::milliseconds at);

    unsigned keycode(Place place) const { return keys[place.key].keycode; }
    // The programs other than `reader` that have still to read some lent level.
    std::vector<unsigned long> holders(unsigned long reader) const;
    // Gives every lent key its empty symbols back, now.
    void giveBack(_XDisplay* dpy);
    // Forgets every key: the connection that lent them is gone.
    void clear();
    bool empty() const { return keys.empty(); }
    // Every lent key with its symbols, as the display's record of them keeps them.
    std::vector<LentKeyRecord::Key> recorded() const;
    bool allRead() const;

private:
    // Writes the keys waiting to be in one change of the keyboard's map; false where it cannot.
    bool writeAtOnce(_XDisplay* dpy);
    bool available(const Level& level, unsigned long reader) const;
    bool typable(const Key& key, int level) const;
    bool isRead(const Level& level) const;

    const ReaderWatch& watch;
    std::vector<Key> keys;
    std::vector<unsigned> free;
    std::vector<std::size_t> relabelled; // keys whose symbols are still to be written
    int perKeycode = 0;                  // symbols per key in the keymap read last
    bool shiftLevel = false;
};

} // namespace vld
