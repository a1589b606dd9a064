#include "HelperRecord.h"

#include "XConnection.h"

#include <cstdio>
#include <cstring>
#include <random>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vld {
namespace {

constexpr char recordPrefix[] = "_VANTRALOOM_HELPER_";
constexpr unsigned long magic = 0x564c4833; // "VLH3"
constexpr unsigned long liftFlag = 1;
constexpr unsigned long focusFlag = 2;
// The first read of a record: most are this short, and a longer one is read again whole.
constexpr long firstRead = 1024;

// Format-32 items come back from Xlib as longs that may carry the sign of the 32-bit value.
unsigned long item(const unsigned char* data, unsigned long index) {
    return static_cast<unsigned long>(reinterpret_cast<const long*>(data)[index]) & 0xffffffffUL;
}

// The 32-bit items of a property, read to its end, or nothing where it is absent or not such a list.
std::optional<std::vector<unsigned long>> cardinals(Display* dpy, Window window, Atom property) {
    std::optional<std::vector<unsigned long>> items;
    long length = firstRead;
    for (int attempt = 0; attempt < 2 && !items; ++attempt) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool read = XGetWindowProperty(dpy, window, property, 0, length, False, XA_CARDINAL, &type,
                                             &format, &count, &after, &data) == Success &&
                          data && type == XA_CARDINAL && format == 32;
        if (read && after == 0) {
            items.emplace();
            items->reserve(count);
            for (unsigned long i = 0; i < count; ++i) {
                items->push_back(item(data, i));
            }
        }
        if (data) {
            XFree(data);
        }
        if (!read) {
            break;
        }
        // Longer than the first read: all of it in one read, as long as the first read said it is.
        length = static_cast<long>(count + (after + 3) / 4);
    }
    return items;
}

// Reads items in turn; once one is missing every later read fails.
class Reader {
public:
    explicit Reader(const std::vector<unsigned long>& items) : items(items) {}
    bool next(unsigned long& value) {
        if (at >= items.size()) {
            failed = true;
            return false;
        }
        value = items[at++];
        return true;
    }
    // A count of things of `width` items each that can still follow.
    bool count(std::size_t& value, std::size_t width) {
        unsigned long raw = 0;
        if (!next(raw) || raw > (items.size() - at) / width) {
            failed = true;
            return false;
        }
        value = raw;
        return true;
    }
    bool ok() const { return !failed && at == items.size(); }

private:
    const std::vector<unsigned long>& items;
    std::size_t at = 0;
    bool failed = false;
};

template <typename T> bool readList(Reader& reader, std::vector<T>& list) {
    std::size_t size = 0;
    if (!reader.count(size, 1)) {
        return false;
    }
    for (std::size_t i = 0; i < size; ++i) {
        unsigned long value = 0;
        reader.next(value);
        list.push_back(static_cast<T>(value));
    }
    return true;
}

template <typename T> void writeList(std::vector<long>& items, const std::vector<T>& list) {
    items.push_back(static_cast<long>(list.size()));
    for (const T& value : list) {
        items.push_back(static_cast<long>(value));
    }
}

} // namespace

HelperRecord::HelperRecord(XConnection& x)
    : x(x), tokenAtom(XInternAtom(x.display(), "_VANTRALOOM_HELPER_TOKEN", False)) {}

std::vector<long> HelperRecord::encode(unsigned long owner, std::uint64_t token, const State& state) {
    std::vector<long> items = {
        static_cast<long>(magic), static_cast<long>(owner), static_cast<long>(token >> 32),
        static_cast<long>(token & 0xffffffffU),
        static_cast<long>((state.lift ? liftFlag : 0) | (state.focus ? focusFlag : 0))};
    writeList(items, state.heldKeys);
    writeList(items, state.heldButtons);
    writeList(items, state.pressing);
    if (state.lift) {
        const Lift& lift = *state.lift;
        items.insert(items.end(), {static_cast<long>(lift.lockedMods), static_cast<long>(lift.latchedMods),
                                   lift.lockedGroup, lift.latchedGroup});
        writeList(items, lift.released);
        writeList(items, lift.heldElsewhere);
    }
    if (state.focus) {
        const Focus& focus = *state.focus;
        items.insert(items.end(), {static_cast<long>(focus.window), static_cast<long>(focus.focus),
                                   focus.revert, static_cast<long>(focus.fallback), focus.fallbackRevert,
                                   static_cast<long>(focus.time)});
    }
    items.push_back(static_cast<long>(state.keys.size()));
    for (const Key& key : state.keys) {
        // Only as many places as the last one lent: most keys carry fewer than all.
        std::size_t used = places;
        while (used > 0 && !key.symbols[used - 1] && !key.former[used - 1] && key.readers[used - 1].empty()) {
            --used;
        }
        items.insert(items.end(), {static_cast<long>(key.keycode), static_cast<long>(key.generation),
                                   static_cast<long>(used)});
        for (std::size_t place = 0; place < used; ++place) {
            items.push_back(static_cast<long>(key.symbols[place]));
            items.push_back(static_cast<long>(key.former[place]));
            writeList(items, key.readers[place]);
        }
    }
    items.push_back(static_cast<long>(state.asked.size()));
    for (const Asked& asked : state.asked) {
        items.push_back(static_cast<long>(asked.program));
        items.push_back(static_cast<long>(asked.planned));
        writeList(items, asked.sent);
    }
    return items;
}

std::optional<HelperRecord::Entry> HelperRecord::decode(const std::vector<unsigned long>& items) {
    Reader reader(items);
    Entry entry;
    State& state = entry.state;
    unsigned long head[5] = {};
    for (unsigned long& value : head) {
        reader.next(value);
    }
    if (head[0] != magic) {
        return std::nullopt;
    }
    entry.owner = head[1];
    entry.token = std::uint64_t(head[2]) << 32 | head[3];
    readList(reader, state.heldKeys);
    readList(reader, state.heldButtons);
    readList(reader, state.pressing);
    if (head[4] & liftFlag) {
        Lift lift;
        unsigned long values[4] = {};
        for (unsigned long& value : values) {
            reader.next(value);
        }
        lift.lockedMods = static_cast<unsigned>(values[0]);
        lift.latchedMods = static_cast<unsigned>(values[1]);
        lift.lockedGroup = static_cast<int>(values[2]);
        lift.latchedGroup = static_cast<int>(values[3]);
        readList(reader, lift.released);
        readList(reader, lift.heldElsewhere);
        state.lift = lift;
    }
    if (head[4] & focusFlag) {
        unsigned long values[6] = {};
        for (unsigned long& value : values) {
            reader.next(value);
        }
        state.focus = Focus{values[0],
                            values[1],
                            static_cast<int>(values[2]),
                            values[3],
                            static_cast<int>(values[4]),
                            static_cast<std::uint32_t>(values[5])};
    }
    std::size_t keys = 0;
    if (reader.count(keys, 3)) {
        for (std::size_t i = 0; i < keys; ++i) {
            Key key;
            unsigned long values[2] = {};
            for (unsigned long& value : values) {
                reader.next(value);
            }
            key.keycode = static_cast<unsigned>(values[0]);
            key.generation = static_cast<std::uint32_t>(values[1]);
            std::size_t used = 0;
            if (!reader.count(used, 3) || used > places) {
                return std::nullopt;
            }
            for (std::size_t place = 0; place < used; ++place) {
                reader.next(key.symbols[place]);
                reader.next(key.former[place]);
                readList(reader, key.readers[place]);
            }
            state.keys.push_back(std::move(key));
        }
    }
    std::size_t programs = 0;
    if (reader.count(programs, 3)) {
        for (std::size_t i = 0; i < programs; ++i) {
            Asked asked;
            unsigned long planned = 0;
            reader.next(asked.program);
            reader.next(planned);
            asked.planned = static_cast<std::uint32_t>(planned);
            if (!readList(reader, asked.sent)) {
                break;
            }
            state.asked.push_back(std::move(asked));
        }
    }
    if (!reader.ok()) {
        return std::nullopt;
    }
    return entry;
}

std::uint64_t HelperRecord::token() {
    ownWindow();
    return ownToken;
}

unsigned long HelperRecord::ownWindow() {
    if (window || x.lost()) {
        return window;
    }
    Display* dpy = x.display();
    std::random_device random;
    ownToken = std::uint64_t(random()) << 32 | random();
    const long halves[2] = {static_cast<long>(ownToken >> 32), static_cast<long>(ownToken & 0xffffffffU)};
    // The record is named after the window. A record that still carries the name belongs to a helper
    // that had the window's id before and ended without dropping it: it stays for the next helper to
    // undo what it tells, and this helper takes another window.
    for (int attempt = 0; attempt < 8 && !window; ++attempt) {
        // Never mapped: nothing shows it, and it takes no input.
        const Window made =
            XCreateWindow(dpy, x.root(), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
        char name[64];
        std::snprintf(name, sizeof name, "%s%lx", recordPrefix, made);
        const Atom named = XInternAtom(dpy, name, False);
        if (hasProperty(dpy, x.root(), named)) {
            XDestroyWindow(dpy, made);
            continue;
        }
        XChangeProperty(dpy, made, tokenAtom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(halves), 2);
        window = made;
        property = named;
        recordNames[named] = true;
    }
    return window;
}

void HelperRecord::write(const State& state) {
    if (x.lost() || state == last) {
        return;
    }
    if (state.empty()) {
        if (property) {
            XDeleteProperty(x.display(), x.root(), property);
            XFlush(x.display());
        }
        last = state;
        return;
    }
    if (!ownWindow()) {
        return;
    }
    const std::vector<long> items = encode(window, ownToken, state);
    XChangeProperty(x.display(), x.root(), property, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
    XFlush(x.display());
    last = state;
}

bool HelperRecord::isRecordName(unsigned long atom) {
    const auto known = recordNames.find(atom);
    if (known != recordNames.end()) {
        return known->second;
    }
    char* name = XGetAtomName(x.display(), atom);
    const bool record = name && std::strncmp(name, recordPrefix, sizeof recordPrefix - 1) == 0;
    if (name) {
        XFree(name);
    }
    // Atoms keep their names while the server runs: each is asked about once.
    if (recordNames.size() < 4096) {
        recordNames[atom] = record;
    }
    return record;
}

bool HelperRecord::running(const Entry& entry) {
    x.takeError();
    const std::optional<std::vector<unsigned long>> token = cardinals(x.display(), entry.owner, tokenAtom);
    // A window that is gone answers with an error.
    return x.takeError() == 0 && token && token->size() == 2 &&
           (std::uint64_t((*token)[0]) << 32 | (*token)[1]) == entry.token;
}

std::vector<HelperRecord::Entry> HelperRecord::others() {
    std::vector<Entry> entries;
    if (x.lost()) {
        return entries;
    }
    Display* dpy = x.display();
    int count = 0;
    Atom* atoms = XListProperties(dpy, x.root(), &count);
    std::vector<Atom> names;
    for (int i = 0; atoms && i < count; ++i) {
        if (atoms[i] != property && isRecordName(atoms[i])) {
            names.push_back(atoms[i]);
        }
    }
    if (atoms) {
        XFree(atoms);
    }
    for (const Atom name : names) {
        const std::optional<std::vector<unsigned long>> items = cardinals(dpy, x.root(), name);
        std::optional<Entry> entry = items ? decode(*items) : std::nullopt;
        if (!entry) {
            // Not a record this helper can read: left to whoever wrote it.
            continue;
        }
        entry->property = name;
        entry->running = running(*entry);
        entries.push_back(std::move(*entry));
    }
    return entries;
}

void HelperRecord::remove(const Entry& entry) {
    rewrite(entry, State{});
}

void HelperRecord::rewrite(const Entry& entry, const State& left) {
    if (x.lost() || entry.running) {
        return;
    }
    // Only that helper's record: a new helper never takes a name a record still carries.
    const std::optional<std::vector<unsigned long>> items = cardinals(x.display(), x.root(), entry.property);
    const std::optional<Entry> now = items ? decode(*items) : std::nullopt;
    if (!now || now->owner != entry.owner || now->token != entry.token) {
        return;
    }
    if (left.empty()) {
        XDeleteProperty(x.display(), x.root(), entry.property);
    } else {
        const std::vector<long> kept = encode(entry.owner, entry.token, left);
        XChangeProperty(x.display(), x.root(), entry.property, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(kept.data()), static_cast<int>(kept.size()));
    }
    XFlush(x.display());
}

} // namespace vld
