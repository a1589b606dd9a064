#include "HeldKeys.h"

#include "XConnection.h"

#include <algorithm>
#include <cstring>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace vld {
namespace {

struct Opcode {
    int value;
};

// Whether `event` is one of XInput's (a generic event of its opcode, given by `opcode`).
Bool isInputEvent(Display*, XEvent* event, XPointer opcode) {
    return event->xcookie.type == GenericEvent &&
           event->xcookie.extension == reinterpret_cast<const Opcode*>(opcode)->value;
}

} // namespace

HeldKeys::HeldKeys(XConnection& x) : x(x) {}

HeldKeys::~HeldKeys() {
    stopListening();
}

bool HeldKeys::listen() {
    if (x.lost()) {
        return false;
    }
    Display* dpy = x.display();
    if (!asked) {
        asked = true;
        int event = 0, error = 0;
        int major = 2, minor = 2;
        // Raw events reach a client that asked on the root window only from 2.1 on; before, only
        // during a grab of its own.
        supported = XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) &&
                    XIQueryVersion(dpy, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 1));
        if (supported) {
            int count = 0;
            if (XIDeviceInfo* devices = XIQueryDevice(dpy, XIAllDevices, &count)) {
                const char tail[] = "XTEST keyboard";
                for (int at = 0; at < count; ++at) {
                    const std::size_t length = std::strlen(devices[at].name);
                    if (devices[at].use == XISlaveKeyboard && length >= sizeof tail - 1 &&
                        std::strcmp(devices[at].name + length - (sizeof tail - 1), tail) == 0) {
                        xtestDevices.push_back(devices[at].deviceid);
                    }
                }
                XIFreeDeviceInfo(devices);
            }
        }
    }
    if (!supported) {
        return false;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    // The master keyboards' events only: each key comes once, with the device it came from.
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(dpy, x.root(), &mask, 1);
    heard = true;
    holders.clear();
    ownSpans.clear();
    return true;
}

void HeldKeys::stopListening() {
    if (heard && !x.lost()) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(x.display(), x.root(), &mask, 1);
        // Those sent before the change was handled go unheard.
        XSync(x.display(), False);
        Opcode wanted{opcode};
        XEvent event;
        while (XCheckIfEvent(x.display(), &event, isInputEvent, reinterpret_cast<XPointer>(&wanted))) {
        }
    }
    heard = false;
    holders.clear();
    ownSpans.clear();
}

void HeldKeys::follow(const std::vector<unsigned>& keycodes) {
    for (const unsigned keycode : keycodes) {
        holders[keycode] = true;
    }
}

void HeldKeys::ownRequests(unsigned long first, unsigned long end) {
    if (heard && !holders.empty() && first < end) {
        ownSpans.emplace_back(first, end);
    }
}

bool HeldKeys::own(int sourceDevice, unsigned long serial) {
    // Events come in the order the server handled them, their serials never going back: spans
    // wholly before this one are past.
    while (!ownSpans.empty() && ownSpans.front().second <= serial) {
        ownSpans.pop_front();
    }
    const bool fromXTest = std::find(xtestDevices.begin(), xtestDevices.end(), sourceDevice) != xtestDevices.end();
    return fromXTest && !ownSpans.empty() && ownSpans.front().first <= serial;
}

void HeldKeys::hear(XEvent& event) {
    if (!heard || event.xcookie.type != GenericEvent || event.xcookie.extension != opcode) {
        return;
    }
    XGenericEventCookie& cookie = event.xcookie;
    if (cookie.evtype != XI_RawKeyPress && cookie.evtype != XI_RawKeyRelease) {
        return;
    }
    const bool hadData = cookie.data != nullptr;
    if (!hadData && !XGetEventData(x.display(), &cookie)) {
        return;
    }
    const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
    const auto holder = holders.find(static_cast<unsigned>(raw->detail));
    if (holder != holders.end() && !own(raw->sourceid, raw->serial)) {
        holder->second = cookie.evtype == XI_RawKeyPress;
    }
    if (!hadData) {
        XFreeEventData(x.display(), &cookie);
    }
}

void HeldKeys::hearArrived() {
    if (!heard || x.lost()) {
        return;
    }
    Display* dpy = x.display();
    XPending(dpy);
    Opcode wanted{opcode};
    XEvent event;
    while (XCheckIfEvent(dpy, &event, isInputEvent, reinterpret_cast<XPointer>(&wanted))) {
        hear(event);
    }
}

bool HeldKeys::heldStill(unsigned keycode) const {
    const auto holder = holders.find(keycode);
    return holder == holders.end() || holder->second;
}

} // namespace vld
