#pragma once

#include <cstdint>
#include <vector>

namespace vld {

class XConnection;

// The keys a helper has lent, kept on the display where every helper on it can read them: a helper
// ended by SIGKILL, an out-of-memory kill or a crash cannot give its keys back, so the next one does.
// Each helper's entry is tied to a window of its connection, which the server destroys when that
// connection ends; the entry's owner counts as running while the window exists and still carries the
// helper's token (a later client may be given the same window id).
//
// Lives no longer than the connection it is made over; made again over a new one.
class LentKeyRecord {
public:
    struct Key {
        unsigned keycode;
        unsigned long plain;
        unsigned long shifted; // NoSymbol: the plain symbol on every level
        bool operator==(const Key&) const = default;
    };

    explicit LentKeyRecord(XConnection& x);
    LentKeyRecord(const LentKeyRecord&) = delete;
    LentKeyRecord& operator=(const LentKeyRecord&) = delete;

    // Records `keys` as this helper's lent keys, before the keymap change that lends them. Until the
    // next call the entry also keeps the symbols recorded before: a helper ended before its keymap
    // change leaves keys that show those.
    void record(const std::vector<Key>& keys);
    // Gives back the keys of helpers no longer running that still show what they lent, and drops
    // those helpers' entries. A key relabelled since by another client keeps its symbols.
    void reclaimAbandoned();
    // Drops this helper's entry, once its keys went back.
    void erase();

private:
    struct Entry {
        unsigned long owner = 0;
        std::uint64_t token = 0;
        std::vector<Key> keys;
    };
    std::vector<Entry> read();
    void write(const std::vector<Entry>& entries);
    // Whether `entry`'s helper still runs: its window exists and carries its token.
    bool alive(const Entry& entry);
    // The window that ties this helper's entry to its connection, made on first need.
    unsigned long ownWindow();

    XConnection& x;
    unsigned long recordAtom;
    unsigned long tokenAtom;
    unsigned long window = 0;
    std::uint64_t token = 0;
    std::vector<Key> recorded;
};

// Whether a key's symbols `syms` (`width` of them) still show what was lent to it: the plain symbol,
// and the shifted one on the shifted level where one was lent. A new keymap may have given the key
// symbols of its own.
bool showsLent(const unsigned long* syms, int width, const LentKeyRecord::Key& key);

} // namespace vld
