#include "LentKeyRecord.h"

#include "XConnection.h"

#include <algorithm>
#include <random>
#include <set>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vld {
namespace {

// Format-32 items come back from Xlib as longs that may carry the sign of the 32-bit value.
unsigned long item(const unsigned char* data, unsigned long index) {
    return static_cast<unsigned long>(reinterpret_cast<const long*>(data)[index]) & 0xffffffffUL;
}

// No other client is served meanwhile, so two helpers never lose each other's changes to the record.
// Held only for a few requests: every other program on the display waits for it.
class ServerGrab {
public:
    explicit ServerGrab(XConnection& x) : x(x) { XGrabServer(x.display()); }
    ~ServerGrab() {
        if (!x.lost()) {
            XUngrabServer(x.display());
            XFlush(x.display());
        }
    }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

private:
    XConnection& x;
};

} // namespace

bool showsLent(const KeySym* syms, int width, const LentKeyRecord::Key& key) {
    return syms[0] == key.plain && (!key.shifted || (width > 1 && syms[1] == key.shifted));
}

LentKeyRecord::LentKeyRecord(XConnection& x)
    : x(x), recordAtom(XInternAtom(x.display(), "_VANTRALOOM_LENT_KEYS", False)),
      tokenAtom(XInternAtom(x.display(), "_VANTRALOOM_LENT_KEYS_OWNER", False)) {}

std::vector<LentKeyRecord::Entry> LentKeyRecord::read() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Entry> entries;
    if (XGetWindowProperty(x.display(), x.root(), recordAtom, 0, 0x1000000, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        data && type == XA_CARDINAL && format == 32) {
        // Owner, token halves, count, then keycode, plain and shifted symbol per key. Whatever does not
        // read as such (another client wrote it) is dropped with the next change.
        for (unsigned long at = 0; at + 4 <= count;) {
            Entry entry{item(data, at), std::uint64_t(item(data, at + 1)) << 32 | item(data, at + 2), {}};
            const unsigned long keys = item(data, at + 3);
            at += 4;
            if (keys > (count - at) / 3) {
                break;
            }
            for (unsigned long key = 0; key < keys; ++key, at += 3) {
                entry.keys.push_back(
                    {static_cast<unsigned>(item(data, at)), item(data, at + 1), item(data, at + 2)});
            }
            entries.push_back(std::move(entry));
        }
    }
    if (data) {
        XFree(data);
    }
    return entries;
}

void LentKeyRecord::write(const std::vector<Entry>& entries) {
    std::vector<long> items;
    for (const Entry& entry : entries) {
        items.insert(items.end(),
                     {static_cast<long>(entry.owner), static_cast<long>(entry.token >> 32),
                      static_cast<long>(entry.token & 0xffffffffU), static_cast<long>(entry.keys.size())});
        for (const Key& key : entry.keys) {
            items.insert(items.end(), {static_cast<long>(key.keycode), static_cast<long>(key.plain),
                                       static_cast<long>(key.shifted)});
        }
    }
    if (items.empty()) {
        XDeleteProperty(x.display(), x.root(), recordAtom);
    } else {
        XChangeProperty(x.display(), x.root(), recordAtom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
    }
}

bool LentKeyRecord::alive(const Entry& entry) {
    if (entry.owner == window && entry.token == token) {
        return true;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    x.takeError();
    XGetWindowProperty(x.display(), entry.owner, tokenAtom, 0, 2, False, XA_CARDINAL, &type, &format, &count,
                       &after, &data);
    // A window that is gone answers with an error.
    const bool exists = x.takeError() == 0;
    const bool same = exists && data && type == XA_CARDINAL && format == 32 && count == 2 &&
                      (std::uint64_t(item(data, 0)) << 32 | item(data, 1)) == entry.token;
    if (data) {
        XFree(data);
    }
    return same;
}

unsigned long LentKeyRecord::ownWindow() {
    if (!window) {
        Display* dpy = x.display();
        // Never mapped: nothing shows it, and it takes no input.
        window = XCreateWindow(dpy, x.root(), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
        std::random_device random;
        token = std::uint64_t(random()) << 32 | random();
        const long halves[2] = {static_cast<long>(token >> 32), static_cast<long>(token & 0xffffffffU)};
        XChangeProperty(dpy, window, tokenAtom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(halves), 2);
    }
    return window;
}

void LentKeyRecord::record(const std::vector<Key>& keys) {
    if (x.lost()) {
        return;
    }
    std::vector<Key> kept = keys;
    for (const Key& key : recorded) {
        if (std::find(kept.begin(), kept.end(), key) == kept.end()) {
            kept.push_back(key);
        }
    }
    const unsigned long owner = ownWindow();
    {
        ServerGrab grab(x);
        std::vector<Entry> entries = read();
        std::erase_if(entries,
                      [&](const Entry& entry) { return entry.owner == owner && entry.token == token; });
        entries.push_back({owner, token, std::move(kept)});
        write(entries);
    }
    recorded = keys;
}

void LentKeyRecord::erase() {
    if (x.lost() || !window) {
        return;
    }
    {
        ServerGrab grab(x);
        std::vector<Entry> entries = read();
        std::erase_if(entries,
                      [&](const Entry& entry) { return entry.owner == window && entry.token == token; });
        write(entries);
    }
    recorded.clear();
}

void LentKeyRecord::reclaimAbandoned() {
    if (x.lost()) {
        return;
    }
    // Most texts find no entry of a helper that is gone: the server is grabbed only where there is one.
    {
        const std::vector<Entry> entries = read();
        if (std::all_of(entries.begin(), entries.end(),
                        [this](const Entry& entry) { return alive(entry); })) {
            return;
        }
    }
    Display* dpy = x.display();
    ServerGrab grab(x);
    std::vector<Entry> running, abandoned;
    for (Entry& entry : read()) {
        (alive(entry) ? running : abandoned).push_back(std::move(entry));
    }
    // A helper ended between its record and its keymap change left a key that a running one may
    // have lent since with the same symbols: that key is the running one's.
    std::set<unsigned> inUse;
    for (const Entry& entry : running) {
        for (const Key& key : entry.keys) {
            inUse.insert(key.keycode);
        }
    }
    int minKeycode = 0, maxKeycode = 0, width = 0;
    XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
    KeySym* map =
        XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &width);
    if (map) {
        std::vector<KeySym> none(static_cast<std::size_t>(width), NoSymbol);
        for (const Entry& entry : abandoned) {
            for (const Key& key : entry.keys) {
                const int code = static_cast<int>(key.keycode);
                if (!inUse.count(key.keycode) && code >= minKeycode && code <= maxKeycode &&
                    showsLent(map + (code - minKeycode) * width, width, key)) {
                    XChangeKeyboardMapping(dpy, code, width, none.data(), 1);
                }
            }
        }
        XFree(map);
    }
    write(running);
    x.takeError();
}

} // namespace vld
