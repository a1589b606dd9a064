#include "DisplayRelay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vldtest {
namespace {

// Display D of a host is served on TCP port 6000 + D.
constexpr int firstXPort = 6000;

int connectLocal(const QByteArray& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(),
                std::min<std::size_t>(static_cast<std::size_t>(path.size()), sizeof address.sun_path - 1));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= sent;
    }
    return true;
}

// Finds the requests in what a client sends its X server, in whatever pieces it arrives: first the
// connection setup (byte order, then the lengths of the authorization name and data, each padded to
// four bytes), then requests, each with its major opcode in its first byte and its length in four-byte
// units in its third and fourth; a length of 0 means a big request, whose length follows as 32 bits.
class RequestReader {
public:
    // Reads the next `size` bytes, and calls `request(opcode, minor, end)` for each request whose last
    // byte is among them, `minor` being its second byte (an extension's request) and `end` the offset
    // just past it.
    template <typename Seen> void read(const char* data, std::size_t size, Seen request) {
        for (std::size_t at = 0; at < size;) {
            if (left > 0) {
                const std::size_t passed = std::min(left, size - at);
                at += passed;
                left -= passed;
                if (left == 0 && opcode >= 0) {
                    request(opcode, minor, at);
                    opcode = -1;
                }
                continue;
            }
            head.push_back(static_cast<unsigned char>(data[at++]));
            if (!setUp) {
                if (head.size() == 12) {
                    mostSignificantFirst = head[0] == 'B';
                    left = padded(number(6, 2)) + padded(number(8, 2));
                    setUp = true;
                    head.clear();
                }
                continue;
            }
            if (head.size() < 4 || (number(2, 2) == 0 && head.size() < 8)) {
                continue;
            }
            const std::size_t length = 4 * (number(2, 2) != 0 ? number(2, 2) : number(4, 4));
            opcode = head[0];
            minor = head[1];
            left = length > head.size() ? length - head.size() : 0;
            head.clear();
            if (left == 0) {
                request(opcode, minor, at);
                opcode = -1;
            }
        }
    }

private:
    static std::size_t padded(std::size_t size) { return (size + 3) / 4 * 4; }
    std::size_t number(std::size_t at, std::size_t bytes) const {
        std::size_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            value = value << 8 | head[mostSignificantFirst ? at + i : at + bytes - 1 - i];
        }
        return value;
    }

    bool setUp = false;
    bool mostSignificantFirst = false;
    std::vector<unsigned char> head; // the start of the setup or request being read
    std::size_t left = 0;            // bytes of it still to come once its head is read
    int opcode = -1;                 // the request's, while its bytes pass
    int minor = 0;
};

} // namespace

DisplayRelay::DisplayRelay(const QString& display) : socketPath("/tmp/.X11-unix/X" + display.mid(1)) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ntohs(address.sin_port) <= firstXPort || ::pipe2(wakeUp, O_CLOEXEC) != 0) {
        return;
    }
    name = QStringLiteral("127.0.0.1:%1").arg(ntohs(address.sin_port) - firstXPort);
    thread = std::thread([this] { run(); });
}

DisplayRelay::~DisplayRelay() {
    if (thread.joinable()) {
        stopping = true;
        [[maybe_unused]] const ssize_t written = ::write(wakeUp[1], "s", 1);
        thread.join();
    }
    for (const int fd : {listener, wakeUp[0], wakeUp[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void DisplayRelay::cut() {
    if (!thread.joinable()) {
        return;
    }
    cutOff = true;
    [[maybe_unused]] const ssize_t written = ::write(wakeUp[1], "c", 1);
    cutDone.wait(false);
}

void DisplayRelay::holdAfter(int majorOpcode, int minorOpcode, int passing) {
    holdMinor = minorOpcode;
    holdPassing = passing;
    holdThen = -1;
    holdOpcode = majorOpcode;
}

void DisplayRelay::holdAfterNext(int majorOpcode, int thenOpcode, int passing) {
    holdMinor = -1;
    holdPassing = passing;
    holdThen = thenOpcode;
    holdOpcode = majorOpcode;
}

bool DisplayRelay::holding() const {
    const int server = heldServerEnd;
    int unread = 0;
    return server >= 0 && ::ioctl(server, SIOCOUTQ, &unread) == 0 && unread == 0;
}

void DisplayRelay::letThrough() {
    letThroughAndHoldAfter(-1);
}

void DisplayRelay::letThroughAndHoldAfter(int majorOpcode, int minorOpcode, int passing) {
    holdMinor = minorOpcode;
    holdPassing = passing;
    holdThen = -1;
    holdOpcode = majorOpcode;
    letThroughHeld();
}

void DisplayRelay::letThroughAndHoldAfterNext(int majorOpcode, int thenOpcode, int passing) {
    holdMinor = -1;
    holdPassing = passing;
    holdThen = thenOpcode;
    holdOpcode = majorOpcode;
    letThroughHeld();
}

void DisplayRelay::letThroughHeld() {
    if (!thread.joinable()) {
        return;
    }
    letThroughDone = false;
    letThroughAsked = true;
    [[maybe_unused]] const ssize_t written = ::write(wakeUp[1], "l", 1);
    letThroughDone.wait(false);
}

void DisplayRelay::run() {
    struct Relayed {
        int client, server;
        RequestReader requests;
        bool held = false;
        std::vector<char> heldBack;
        int heldAfter = -1; // held right after its next request of this opcode
    };
    std::vector<Relayed> relayed;
    auto end = [this](const Relayed& connection) {
        if (connection.held) {
            heldServerEnd = -1;
        }
        ::close(connection.client);
        ::close(connection.server);
    };
    std::vector<char> buffer(1 << 16);
    // Passes on what a client sent, up to the end of a request it is to be held back after.
    auto toServer = [&](Relayed& connection, ssize_t size) {
        std::size_t passed = connection.held ? 0 : static_cast<std::size_t>(size);
        connection.requests.read(
            buffer.data(), static_cast<std::size_t>(size), [&](int opcode, int minor, std::size_t at) {
                ++sent[static_cast<std::size_t>(opcode)];
                if (!connection.held && connection.heldAfter == opcode) {
                    connection.heldAfter = -1;
                    connection.held = true;
                    passed = at;
                }
                if (connection.held || holdOpcode != opcode || (holdMinor >= 0 && holdMinor != minor)) {
                    return;
                }
                if (holdPassing > 0) {
                    --holdPassing;
                    return;
                }
                int expected = opcode;
                if (holdOpcode.compare_exchange_strong(expected, -1)) {
                    if (const int then = holdThen.exchange(-1); then >= 0) {
                        connection.heldAfter = then;
                    } else {
                        connection.held = true;
                        passed = at;
                    }
                }
            });
        connection.heldBack.insert(connection.heldBack.end(), buffer.data() + passed, buffer.data() + size);
        const bool ok = sendAll(connection.server, buffer.data(), static_cast<ssize_t>(passed));
        if (connection.held) {
            heldServerEnd = connection.server;
        }
        return ok;
    };
    while (!stopping) {
        std::vector<pollfd> watched{{wakeUp[0], POLLIN, 0}, {listener, POLLIN, 0}};
        for (const Relayed& connection : relayed) {
            watched.push_back({connection.client, POLLIN, 0});
            watched.push_back({connection.server, POLLIN, 0});
        }
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (watched[0].revents) {
            char drained[16];
            [[maybe_unused]] const ssize_t read = ::read(wakeUp[0], drained, sizeof drained);
            if (cutOff && !cutDone) {
                std::for_each(relayed.begin(), relayed.end(), end);
                relayed.clear();
                cutDone = true;
                cutDone.notify_all();
            }
            if (letThroughAsked.exchange(false)) {
                for (Relayed& connection : relayed) {
                    if (connection.held) {
                        sendAll(connection.server, connection.heldBack.data(),
                                static_cast<ssize_t>(connection.heldBack.size()));
                        connection.heldBack.clear();
                        connection.held = false;
                    }
                    connection.heldAfter = -1;
                }
                heldServerEnd = -1;
                letThroughDone = true;
                letThroughDone.notify_all();
            }
            continue;
        }
        // Either side ending, or failing, ends the pair: the other side sees it end as well.
        std::vector<Relayed> kept;
        for (std::size_t i = 0; i < relayed.size(); ++i) {
            Relayed& connection = relayed[i];
            bool open = true;
            if (watched[2 + 2 * i].revents) {
                const ssize_t got = ::read(connection.client, buffer.data(), buffer.size());
                open = (got < 0 && errno == EINTR) || (got > 0 && toServer(connection, got));
            }
            if (open && watched[3 + 2 * i].revents) {
                const ssize_t got = ::read(connection.server, buffer.data(), buffer.size());
                open = (got < 0 && errno == EINTR) ||
                       (got > 0 && sendAll(connection.client, buffer.data(), got));
            }
            if (open) {
                kept.push_back(std::move(connection));
            } else {
                end(connection);
            }
        }
        if (watched[1].revents) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = client >= 0 && !cutOff ? connectLocal(socketPath.toLocal8Bit()) : -1;
            if (server >= 0) {
                kept.push_back({client, server, {}, false, {}, -1});
            } else if (client >= 0) {
                ::close(client);
            }
        }
        relayed = std::move(kept);
    }
    std::for_each(relayed.begin(), relayed.end(), end);
}

} // namespace vldtest
