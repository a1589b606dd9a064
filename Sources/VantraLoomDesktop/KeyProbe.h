#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vld {

class StopNotice;
class XConnection;

// Asks the server where a key goes now. While a client holds the keyboard, only the server knows whose
// grab it is: it tells no client which client holds it, and nothing that shows on the screen tells
// for sure (a password prompt shows no popup, a status bar is one of another program's). But the
// RECORD extension reports each key event the server delivers, with the client it goes to and the
// window it is reported on. A key that carries no symbol, pressed and let go with the server held,
// reaches whoever the text's next key would reach, and types nothing there.
//
// The reports come on a connection of their own, which the server writes to while the asking
// connection holds it. They are heard only while asked for: from `prepare` to `stop`, while a grab is
// about, as they tell of every key typed on the display meanwhile; each is let go unread but for the
// asking key's own.
class KeyProbe {
public:
    // `x`: the connection that asks, and holds the server as it does; `display` names the display for
    // the reporting connection (empty: DISPLAY). A raised `stop` cuts the wait for reports short.
    KeyProbe(XConnection& x, std::string display, const StopNotice* stop);
    ~KeyProbe();
    KeyProbe(const KeyProbe&) = delete;
    KeyProbe& operator=(const KeyProbe&) = delete;

    // How long a report may take to come at most, once the server has answered a round trip sent
    // after the key: it sends the report in the same go, so this is room for a loaded machine.
    static constexpr std::chrono::milliseconds reportWithin{250};

    // The key it asks with: one that carries no symbol on any group or level, and that no text lends.
    void useKey(unsigned keycode) { key = keycode; }
    // Whether the server can report deliveries, and a key to ask with is set.
    bool available();

    // Outside any hold: begins hearing the server's reports where it does not yet, waiting a short
    // while for the first. Whether it hears them.
    bool prepare();
    bool hearing() const { return recording; }
    // Reads the reports that have come, without waiting: those of keys typed meanwhile go.
    void drain();

    // A delivery of the asking key: the client it went to (the base of its resource ids, as
    // XConnection::clientOf gives it) and the window it was reported on.
    struct Delivery {
        unsigned long client = 0;
        unsigned long window = 0;
    };
    struct Answer {
        bool told = false; // the report came; where not, where the key went is not known
        std::vector<Delivery> deliveries; // none: no client took it
    };
    // Inside the caller's hold, once `prepare` succeeded: presses and lets go of the key, and waits for
    // the report of where the press went (a round trip on `x`, and `reportWithin` at most).
    Answer ask();

    // Stops hearing the reports. Outside any hold: the reporting connection is closed.
    void stop();

private:
    friend struct KeyProbeReports; // hands the reports on as they are read
    // One reported protocol element: its category (RECORD's), the client it went to or came from,
    // the sequence number of that client's request, whether its bytes are in the other byte order.
    struct Report {
        int category = 0;
        unsigned long client = 0;
        unsigned long sequence = 0;
        bool swapped = false;
        const unsigned char* bytes = nullptr;
        unsigned long length = 0; // in 4-byte units
    };
    void hear(const Report& report);
    // Reads the reports, waiting until `limit` for more while `more` says so; false where a stop cut
    // the wait short or the reporting connection broke.
    template <typename More> bool readUntil(std::chrono::steady_clock::time_point limit, More more);

    XConnection& x;
    std::string display;
    const StopNotice* stop_;
    std::optional<bool> supported;
    int inputOpcode = -1;    // XInput's, whose key events come as generic events
    unsigned long ownBase = 0; // of `x`'s resource ids: the marker request's sender
    unsigned key = 0;
    std::unique_ptr<XConnection> data; // the reporting connection
    unsigned long context = 0;
    bool recording = false;
    bool started = false;
    bool collecting = false;
    std::optional<unsigned long> marker; // the serial of the request sent after the key
    bool markerHeard = false;
    std::vector<Delivery> deliveries;
};

} // namespace vld
