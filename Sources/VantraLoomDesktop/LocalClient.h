#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vld {

// A program on this machine connected to the X server, as the kernel shows it: whether it sleeps,
// waiting for something to happen, with nothing left unread on its connections to the server. An
// Xlib program waits for input only once its own queue of events is empty, so a program seen asleep
// with nothing unread, before and after a round trip through the server, has handled every event
// the server had sent it before.
class LocalClient {
public:
    // The name of the socket the X server accepted `connection` (a connected socket of ours) on: its
    // other connections carry the same name. Nothing when it is not a local socket.
    static std::optional<std::string> serverName(int connection);
    // The process `pid` with its connections to the server named `server`; nothing when it cannot be
    // seen (another user's, gone, or connected otherwise).
    static std::optional<LocalClient> find(pid_t pid, const std::string& server);

    struct Look {
        bool gone = false;      // the process has ended
        bool quiet = false;     // every thread asleep in a wait for input, and nothing unread
        std::uint64_t runs = 0; // how often its threads were scheduled, in all
    };
    Look look() const;

    pid_t pid() const { return process; }

private:
    pid_t process = 0;
    std::vector<std::uint32_t> sockets; // inodes of its ends of the connections
};

} // namespace vld
