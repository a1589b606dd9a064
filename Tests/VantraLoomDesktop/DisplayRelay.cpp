#include "DisplayRelay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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

void DisplayRelay::run() {
    struct Relayed {
        int client, server;
    };
    std::vector<Relayed> relayed;
    auto end = [](const Relayed& connection) {
        ::close(connection.client);
        ::close(connection.server);
    };
    std::vector<char> buffer(1 << 16);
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
            continue;
        }
        // Either side ending, or failing, ends the pair: the other side sees it end as well.
        std::vector<Relayed> kept;
        for (std::size_t i = 0; i < relayed.size(); ++i) {
            const pollfd& client = watched[2 + 2 * i];
            const pollfd& server = watched[3 + 2 * i];
            bool open = true;
            for (const auto& [from, to] : {std::pair(client, server), std::pair(server, client)}) {
                if (open && from.revents) {
                    const ssize_t got = ::read(from.fd, buffer.data(), buffer.size());
                    open = (got < 0 && errno == EINTR) || (got > 0 && sendAll(to.fd, buffer.data(), got));
                }
            }
            if (open) {
                kept.push_back(relayed[i]);
            } else {
                end(relayed[i]);
            }
        }
        if (watched[1].revents) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = client >= 0 && !cutOff ? connectLocal(socketPath.toLocal8Bit()) : -1;
            if (server >= 0) {
                kept.push_back({client, server});
            } else if (client >= 0) {
                ::close(client);
            }
        }
        relayed = std::move(kept);
    }
    std::for_each(relayed.begin(), relayed.end(), end);
}

} // namespace vldtest
