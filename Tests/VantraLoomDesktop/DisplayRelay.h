#pragma once

#include <QString>
#include <atomic>
#include <thread>

namespace vldtest {

// A name for a display that no other X server can ever come to answer. A display number is free
// again once its server has ended, and the next Xvfb started anywhere on the machine may take it,
// so a client still holding ":N" would find that server there. This name is a loopback port held
// for the relay's whole life; each connection to it is relayed to the server's local socket, on a
// thread of its own, as the test's thread may be blocked on a reply that needs the server.
class DisplayRelay {
public:
    // `display`: ":N" of a running server.
    explicit DisplayRelay(const QString& display);
    ~DisplayRelay();
    DisplayRelay(const DisplayRelay&) = delete;
    DisplayRelay& operator=(const DisplayRelay&) = delete;

    bool started() const { return !name.isEmpty(); }
    // "127.0.0.1:D"
    const QString& display() const { return name; }
    // From now on the name leads nowhere: the connections relayed so far end as they do when their
    // server ends, and each new one is closed as it comes, for as long as the relay lives.
    void cut();

private:
    void run();

    QString socketPath;
    QString name;
    int listener = -1;
    int wakeUp[2] = {-1, -1};
    std::atomic<bool> cutOff{false};
    std::atomic<bool> cutDone{false};
    std::atomic<bool> stopping{false};
    std::thread thread;
};

} // namespace vldtest
