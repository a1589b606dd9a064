#include "LocalClient.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vld {
namespace {

struct UnixSocket {
    std::uint32_t inode = 0;
    std::string name; // abstract names start with '@'
    std::uint32_t peer = 0;
    std::uint32_t unread = 0;
};

// Asks the kernel about local sockets: every one (`inode` 0) or the one with that inode. Each
// answer goes to `take`. False when the kernel could not be asked.
bool askUnixSockets(std::uint32_t inode, const std::function<void(const UnixSocket&)>& take) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return false;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (inode ? 0 : NLM_F_DUMP);
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0u;
    message.request.udiag_ino = inode;
    message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = ~0u;
    message.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        close(fd);
        return false;
    }
    alignas(nlmsghdr) std::array<char, 32768> buffer;
    bool done = false, ok = true;
    while (!done) {
        const ssize_t size = recv(fd, buffer.data(), buffer.size(), 0);
        if (size < 0 && errno == EINTR) {
            continue;
        }
        if (size <= 0) {
            ok = false;
            break;
        }
        int left = static_cast<int>(size);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                ok = false;
                done = true;
                break;
            }
            const auto* found = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
            UnixSocket socket;
            socket.inode = found->udiag_ino;
            int attributesLeft = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *found));
            for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(found + 1));
                 RTA_OK(attribute, attributesLeft); attribute = RTA_NEXT(attribute, attributesLeft)) {
                const char* data = static_cast<const char*>(RTA_DATA(attribute));
                const auto length = RTA_PAYLOAD(attribute);
                if (attribute->rta_type == UNIX_DIAG_NAME && length > 0) {
                    socket.name = data[0] == '\0' ? "@" + std::string(data + 1, length - 1)
                                                  : std::string(data, strnlen(data, length));
                } else if (attribute->rta_type == UNIX_DIAG_PEER && length >= sizeof(std::uint32_t)) {
                    std::memcpy(&socket.peer, data, sizeof socket.peer);
                } else if (attribute->rta_type == UNIX_DIAG_RQLEN && length >= sizeof(unix_diag_rqlen)) {
                    unix_diag_rqlen queues{};
                    std::memcpy(&queues, data, sizeof queues);
                    socket.unread = queues.udiag_rqueue;
                }
            }
            take(socket);
        }
        if (inode) {
            break; // one answer, not ended by NLMSG_DONE
        }
    }
    close(fd);
    return ok;
}

std::optional<std::uint32_t> socketInode(const QString& link) {
    const QByteArray raw = QFile::encodeName(link);
    char text[64] = {};
    const ssize_t size = readlink(raw.constData(), text, sizeof text - 1);
    if (size <= 0) {
        return std::nullopt;
    }
    const QByteArray value(text, static_cast<int>(size));
    if (!value.startsWith("socket:[") || !value.endsWith(']')) {
        return std::nullopt;
    }
    bool ok = false;
    const std::uint32_t inode = value.mid(8, value.size() - 9).toUInt(&ok);
    return ok ? std::optional(inode) : std::nullopt;
}

// The fields of a /proc stat line after the command name, which may hold spaces.
QList<QByteArray> statFields(const QByteArray& line) {
    const qsizetype end = line.lastIndexOf(')');
    return end < 0 ? QList<QByteArray>{} : line.mid(end + 2).split(' ');
}

QByteArray readProc(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) ? file.readAll() : QByteArray();
}

} // namespace

std::optional<std::string> LocalClient::serverName(int connection) {
    struct stat info {};
    if (fstat(connection, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return std::nullopt;
    }
    std::uint32_t peer = 0;
    if (!askUnixSockets(static_cast<std::uint32_t>(info.st_ino),
                        [&](const UnixSocket& socket) { peer = socket.peer; }) ||
        !peer) {
        return std::nullopt;
    }
    std::string name;
    if (!askUnixSockets(peer, [&](const UnixSocket& socket) { name = socket.name; }) || name.empty()) {
        return std::nullopt;
    }
    return name;
}

std::optional<LocalClient> LocalClient::find(pid_t pid, const std::string& server) {
    if (pid <= 0) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> own;
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& entry : QDir(folder).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        if (const std::optional<std::uint32_t> inode = socketInode(folder + '/' + entry)) {
            own.push_back(*inode);
        }
    }
    if (own.empty()) {
        return std::nullopt;
    }
    std::sort(own.begin(), own.end());
    // The server's ends carry the name of the socket it listens on; the program's ends are their peers.
    std::vector<std::uint32_t> serverEnds;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> peers; // own end, peer
    const bool asked = askUnixSockets(0, [&](const UnixSocket& socket) {
        if (socket.name == server) {
            serverEnds.push_back(socket.inode);
        }
        if (std::binary_search(own.begin(), own.end(), socket.inode)) {
            peers.emplace_back(socket.inode, socket.peer);
        }
    });
    if (!asked) {
        return std::nullopt;
    }
    std::sort(serverEnds.begin(), serverEnds.end());
    LocalClient client;
    client.process = pid;
    for (const auto& [end, peer] : peers) {
        if (std::binary_search(serverEnds.begin(), serverEnds.end(), peer)) {
            client.sockets.push_back(end);
        }
    }
    if (client.sockets.empty()) {
        return std::nullopt;
    }
    return client;
}

LocalClient::Look LocalClient::look() const {
    Look look;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(process);
    const QStringList threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (threads.isEmpty()) {
        look.gone = true;
        return look;
    }
    for (const QString& thread : threads) {
        const QList<QByteArray> fields = statFields(readProc(tasks + '/' + thread + "/stat"));
        // Stopped by a signal, or held by a debugger.
        if (!fields.isEmpty() && (fields[0] == "T" || fields[0] == "t")) {
            look.stopped = true;
        }
    }
    for (const std::uint32_t socket : sockets) {
        askUnixSockets(socket,
                       [&](const UnixSocket& answer) { look.unread = look.unread || answer.unread > 0; });
    }
    return look;
}

} // namespace vld
