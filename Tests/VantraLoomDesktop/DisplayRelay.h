#pragma once

#include <QString>
#include <array>
#include <atomic>
#include <thread>

namespace vldtest {

// A name for a display that no other X server can ever come to answer. A display number is free
// again once its server has ended, and the next Xvfb started anywhere on the machine may take it,
// so a client still holding ":N" would find that server there. This name is a loopback port held
// for the relay's whole life; each connection to it is relayed to the server's local socket, on a
// thread of its own, as the test's thread may be blocked on a reply that needs the server.
//
// It reads the requests its clients send as they pass, and can hold a client back right after a
// request of a given kind, as if it were stopped there.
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

    // How many requests of this major opcode its clients have sent (36: GrabServer), those held back
    // included.
    int requestsSent(int majorOpcode) const { return sent[static_cast<std::size_t>(majorOpcode & 0xff)]; }
    // The next client to send a request of this major opcode (and of this minor one, an extension's,
    // where given) once `passing` such requests have passed gets nothing more to the server until
    // `letThrough`: what it sends after that request is held back, as if it had been stopped right
    // after sending it.
    void holdAfter(int majorOpcode, int minorOpcode = -1, int passing = 0);
    // The next client to send a request of `majorOpcode` once `passing` such requests have passed is
    // held back right after the next request of `thenOpcode` it sends (the end of what the first
    // began: a server grab let go).
    void holdAfterNext(int majorOpcode, int thenOpcode, int passing = 0);
    // Whether a client is held back, and the server has read everything let through before.
    bool holding() const;
    // Passes on what was held back, and holds nothing back from now on.
    void letThrough();
    // Passes on what was held back, and holds back as `holdAfter` says from then on: nothing the
    // client sends after it goes by unseen.
    void letThroughAndHoldAfter(int majorOpcode, int minorOpcode = -1, int passing = 0);
    // Passes on what was held back, and holds back as `holdAfterNext` says from then on.
    void letThroughAndHoldAfterNext(int majorOpcode, int thenOpcode, int passing = 0);

private:
    void run();
    void letThroughHeld();

    QString socketPath;
    QString name;
    int listener = -1;
    int wakeUp[2] = {-1, -1};
    std::atomic<bool> cutOff{false};
    std::atomic<bool> cutDone{false};
    std::atomic<bool> stopping{false};
    std::array<std::atomic<int>, 256> sent{};
    std::atomic<int> holdOpcode{-1};
    std::atomic<int> holdMinor{-1};
    std::atomic<int> holdPassing{0};
    std::atomic<int> holdThen{-1};
    std::atomic<int> heldServerEnd{-1}; // the server's socket of the connection held back
    std::atomic<bool> letThroughAsked{false};
    std::atomic<bool> letThroughDone{false};
    std::thread thread;
};

} // namespace vldtest
