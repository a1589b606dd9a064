#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vld {

// A program on this machine connected to the X server, as the kernel shows it: whether its threads
// sleep, and whether events wait unread on its connections to the server. That is no sign that it
// has read its keys: a key handler may sleep in a wait of its own with events still in Xlib's queue.
// It only tells that a program stopped, or with events unread, has surely not read them yet.
class LocalClient {
public:
    // The name of the socket the X server accepted `connection` (a connected socket of ours) on: its
    // other connections carry the same name. Nothing when it is not a local socket.
    static std::optional<std::string> serverName(int connection);
    // The process `pid` with its connections to the server named `server`; nothing when it cannot be
    // seen (another user's, gone, or connected otherwise).
    static std::optional<LocalClient> find(pid_t pid, const std::string& server);

    struct Look {
        bool gone = false;    // the process has ended
        bool stopped = false; // a thread is stopped (by a signal or a debugger)
        bool unread = false;  // events wait unread on its connections
    };
    Look look() const;

    pid_t pid() const { return process; }

private:
    pid_t process = 0;
    std::vector<std::uint32_t> sockets; // inodes of its ends of the connections
};

} // namespace vld
