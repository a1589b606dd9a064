#pragma once

typedef struct DBusConnection DBusConnection;
typedef struct DBusMessage DBusMessage;

namespace vld {

// A private connection to the session bus for a few brief calls on the main thread; each call waits
// at most a second for its answer. The connection closes when this goes.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool connected() const { return bus != nullptr; }

    // Whether a service that is not running may be started for a call (the bus's auto-start).
    enum class Start { onDemand, never };

    // True when the owner answered without an error.
    bool setBoolean(const char* service, const char* path, const char* interface, const char* property,
                    bool value, Start start = Start::onDemand);
    bool callWithText(const char* service, const char* path, const char* interface, const char* method,
                      const char* text, Start start = Start::onDemand);

private:
    bool call(DBusMessage* message, Start start);

    DBusConnection* bus = nullptr;
};

} // namespace vld
