#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vld {

class XConnection;

// What a helper has changed on its display, kept on the display where every helper can read it: one
// property of the root window per helper, written by that helper alone, so no helper ever reads,
// changes and writes back another's. A helper ended by SIGKILL, an out-of-memory kill or a crash
// cannot undo what it changed; the next helper on the display does, from its record.
//
// A record names a window of its helper's connection, which the server destroys when that connection
// ends, and a random token the window carries, since a later client may be given the same window id.
// Lives no longer than the connection it is made over; made again over a new one.
class HelperRecord {
public:
    // A key lent for texts: up to four groups of two levels, a place each (group * 2 + level).
    static constexpr std::size_t places = 8;
    struct Key {
        unsigned keycode = 0;
        // How late the helper took the key: of two records that list one key, the later taking holds.
        std::uint32_t generation = 0;
        std::array<unsigned long, places> symbols{}; // NoSymbol: the place is not lent
        // What it shows until a keymap change on its way is made: a helper ended before the change
        // left the key so.
        std::array<unsigned long, places> former{};
        // Per place, the programs that may not have read a press of it yet.
        std::array<std::vector<unsigned long>, places> readers;
        bool operator==(const Key&) const = default;
    };
    // Held keys and locks let go and lifted while a text types.
    struct Lift {
        unsigned lockedMods = 0;
        unsigned latchedMods = 0;
        int lockedGroup = 0;
        int latchedGroup = 0;
        // Keycodes of the modifier keys let go, listed until the text presses them again as it ends:
        // a helper that ends in between leaves them up, but for those a running helper holds.
        std::vector<unsigned> released;
        // Of those, the ones no helper held (the person at the machine, or another client).
        std::vector<unsigned> heldElsewhere;
        bool operator==(const Lift&) const = default;
    };
    // The focus a text set on the window its keys go to, with revert-to None so that they go nowhere
    // should that window end: put back as the person had it, where it is still so.
    struct Focus {
        unsigned long window = 0; // where the text set it
        unsigned long focus = 0;  // where the person had it (None, PointerRoot or a window), and how
        int revert = 0;           // it reverts
        // Where it goes should the window end, and how it reverts then.
        unsigned long fallback = 0;
        int fallbackRevert = 0;
        std::uint32_t time = 0; // the server time the text's sets are stamped with
        bool operator==(const Focus&) const = default;
    };
    // Exposures sent to a program that may still wait in its queue, by when each was sent
    // (milliseconds of the machine's monotonic clock), and those a question is still to send.
    struct Asked {
        unsigned long program = 0;
        std::vector<std::uint32_t> sent;
        std::uint32_t planned = 0;
        bool operator==(const Asked&) const = default;
    };
    struct State {
        std::vector<unsigned> heldKeys;    // keycodes held down by key requests
        std::vector<unsigned> heldButtons; // X buttons held down by pointer requests
        std::vector<unsigned> pressing;    // keycodes a running text may press
        std::optional<Lift> lift;
        std::optional<Focus> focus;
        std::vector<Key> keys;
        std::vector<Asked> asked;
        bool operator==(const State&) const = default;
        bool empty() const { return *this == State{}; }
    };
    // Another helper's record.
    struct Entry {
        unsigned long property = 0;
        unsigned long owner = 0;
        std::uint64_t token = 0;
        bool running = false;
        State state;
    };

    explicit HelperRecord(XConnection& x);
    HelperRecord(const HelperRecord&) = delete;
    HelperRecord& operator=(const HelperRecord&) = delete;

    // This helper's token: it also tells its questions to programs apart from other helpers'.
    std::uint64_t token();
    // Bounds of what a record lists, beyond those the display sets (keycodes, programs asked).
    static constexpr std::size_t maxReaders = 16; // programs per level of a lent key

    // Writes this helper's record (no round trip). An empty state removes it.
    void write(const State& state);
    const State& written() const { return last; }
    // The records of the other helpers on the display, whether they run or not.
    std::vector<Entry> others();
    // Drops the record of a helper that no longer runs, once what it changed is undone; or keeps
    // only what is left to undo. Only under the display's lock, so that no two helpers undo at once.
    void remove(const Entry& entry);
    void rewrite(const Entry& entry, const State& left);

    // The items a state is written as, and read back; nothing where they do not read as a record.
    static std::vector<long> encode(unsigned long owner, std::uint64_t token, const State& state);
    static std::optional<Entry> decode(const std::vector<unsigned long>& items);

private:
    // The window that ties this helper's record to its connection, made on first need.
    unsigned long ownWindow();
    bool running(const Entry& entry);
    bool isRecordName(unsigned long atom);

    XConnection& x;
    unsigned long tokenAtom;
    unsigned long window = 0;
    unsigned long property = 0;
    std::uint64_t ownToken = 0;
    State last;
    std::map<unsigned long, bool> recordNames; // atom -> whether it names a record
};

} // namespace vld
