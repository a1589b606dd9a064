#include "KeyProbe.h"

#include "StopNotice.h"
#include "XConnection.h"

#include <QtEndian>
#include <cstring>
#include <poll.h>

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XI2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <xcb/xcb.h>

namespace vld {
namespace {

// A field of a reported event, in the byte order of the client it went to: this one's, unless the
// server says it is swapped.
template <typename T> T field(const unsigned char* bytes, bool swapped) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return swapped ? qbswap(value) : value;
}

} // namespace

KeyProbe::KeyProbe(XConnection& x, std::string display, const StopNotice* stop)
    : x(x), display(std::move(display)), stop_(stop) {}

KeyProbe::~KeyProbe() {
    stop();
}

bool KeyProbe::available() {
    if (!supported) {
        int major = 0, minor = 0;
        supported = !x.lost() && XRecordQueryVersion(x.display(), &major, &minor);
        int event = 0, error = 0;
        if (*supported && !XQueryExtension(x.display(), "XInputExtension", &inputOpcode, &event, &error)) {
            inputOpcode = -1;
        }
        if (*supported) {
            ownBase = xcb_get_setup(XGetXCBConnection(x.display()))->resource_id_base;
        }
    }
    return *supported && key != 0;
}

struct KeyProbeReports {
    static void heard(char* self, XRecordInterceptData* data) {
        reinterpret_cast<KeyProbe*>(self)->hear({data->category, data->id_base, data->client_seq,
                                                 data->client_swapped != 0, data->data, data->data_len});
        XRecordFreeData(data);
    }
};

void KeyProbe::hear(const Report& report) {
    if (report.category == XRecordStartOfData) {
        started = true;
        return;
    }
    if (!collecting || !report.bytes) {
        return;
    }
    const unsigned char* bytes = report.bytes;
    const bool swapped = report.swapped;
    if (report.category == XRecordFromClient) {
        // The request sent right after the key: every delivery of the key came before it.
        markerHeard = markerHeard || (bytes[0] == X_NoOperation && report.client == ownBase && marker &&
                                      (report.sequence & 0xffffffffUL) == (*marker & 0xffffffffUL));
        return;
    }
    if (report.category != XRecordFromServer || markerHeard || report.length < 8) {
        return;
    }
    // Sent events (bit 0x80) are another client's making, never the key's delivery.
    const unsigned type = bytes[0];
    if (type == KeyPress && bytes[1] == key) {
        deliveries.push_back({report.client, field<quint32>(bytes + 12, swapped)});
    } else if (type == GenericEvent && inputOpcode >= 0 && bytes[1] == static_cast<unsigned>(inputOpcode) &&
               field<quint16>(bytes + 8, swapped) == XI_KeyPress && field<quint32>(bytes + 16, swapped) == key) {
        deliveries.push_back({report.client, field<quint32>(bytes + 24, swapped)});
    }
}

template <typename More> bool KeyProbe::readUntil(std::chrono::steady_clock::time_point limit, More more) {
    while (true) {
        if (!data || data->lost()) {
            return false;
        }
        XRecordProcessReplies(data->display());
        if (!more()) {
            return true;
        }
        if (stop_ && stop_->raised()) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= limit) {
            return true;
        }
        pollfd wanted[2] = {{ConnectionNumber(data->display()), POLLIN, 0},
                            {stop_ ? stop_->descriptor() : -1, POLLIN, 0}};
        poll(wanted, 2, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(limit - now).count()));
    }
}

bool KeyProbe::prepare() {
    if (recording) {
        return true;
    }
    if (!available() || x.lost()) {
        return false;
    }
    data = XConnection::open(display.empty() ? nullptr : display.c_str());
    if (!data) {
        return false;
    }
    Display* dpy = x.display();
    // Key presses as delivered, core and XInput's alike, to every client; and the asking connection's
    // empty request that marks the end of a question's reports.
    XRecordRange* ranges[3] = {XRecordAllocRange(), XRecordAllocRange(), XRecordAllocRange()};
    if (!ranges[0] || !ranges[1] || !ranges[2]) {
        for (XRecordRange* range : ranges) {
            XFree(range);
        }
        data.reset();
        return false;
    }
    ranges[0]->delivered_events.first = KeyPress;
    ranges[0]->delivered_events.last = KeyPress;
    ranges[1]->delivered_events.first = GenericEvent;
    ranges[1]->delivered_events.last = GenericEvent;
    ranges[2]->core_requests.first = X_NoOperation;
    ranges[2]->core_requests.last = X_NoOperation;
    XRecordClientSpec everyone = XRecordAllClients;
    x.takeError();
    context = XRecordCreateContext(dpy, XRecordFromClientSequence, &everyone, 1, ranges, 3);
    for (XRecordRange* range : ranges) {
        XFree(range);
    }
    if (!context || x.takeError() != 0) {
        context = 0;
        data.reset();
        return false;
    }
    started = false;
    if (!XRecordEnableContextAsync(data->display(), context, KeyProbeReports::heard, reinterpret_cast<char*>(this))) {
        stop();
        return false;
    }
    recording = true;
    if (!readUntil(std::chrono::steady_clock::now() + reportWithin, [this] { return !started; }) || !started) {
        stop();
        return false;
    }
    return true;
}

void KeyProbe::drain() {
    if (recording && data && !data->lost()) {
        XRecordProcessReplies(data->display());
    }
}

KeyProbe::Answer KeyProbe::ask() {
    Answer answer;
    if (!recording || x.lost()) {
        return answer;
    }
    drain();
    Display* dpy = x.display();
    collecting = true;
    markerHeard = false;
    deliveries.clear();
    XTestFakeKeyEvent(dpy, key, True, CurrentTime);
    XTestFakeKeyEvent(dpy, key, False, CurrentTime);
    marker = NextRequest(dpy);
    XNoOp(dpy);
    // The server writes what it recorded as it writes out the answers of a round: this one's.
    XSync(dpy, False);
    const auto began = std::chrono::steady_clock::now();
    readUntil(began + reportWithin / 10, [this] { return !markerHeard; });
    if (!markerHeard) {
        // Written out with the next answers, where none went out with these.
        XSync(dpy, False);
        readUntil(began + reportWithin, [this] { return !markerHeard; });
    }
    collecting = false;
    answer.told = markerHeard;
    answer.deliveries = std::move(deliveries);
    deliveries.clear();
    return answer;
}

void KeyProbe::stop() {
    if (context && !x.lost()) {
        // Freed, it is let go of first: the reporting connection hears its end.
        XRecordFreeContext(x.display(), context);
        x.takeError();
    }
    context = 0;
    recording = false;
    collecting = false;
    data.reset();
}

} // namespace vld
