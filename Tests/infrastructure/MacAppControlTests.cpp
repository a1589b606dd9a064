#include "infrastructure/MacAppControl.h"

#include "peer/MacPeerFailure.h"
#include "platform/JsonWriter.h"
#include "platform/PlatformFailure.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QPromise>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using vl::MacAppControl;
using vl::MacPeerFailure;

namespace {

constexpr int generousMs = 30000;

sockaddr_un addressOf(const QString& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    std::memcpy(address.sun_path, bytes.constData(),
                std::min<size_t>(bytes.size(), sizeof address.sun_path - 1));
    return address;
}

// A connected client socket of this process; -1 when the connect fails.
int connectTo(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads what the server sends until it closes the connection, running the event loop meanwhile
// (the server lives on this thread). Nothing when the server keeps the connection open too long.
std::optional<QByteArray> readUntilClosed(int fd, int timeoutMs = generousMs) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    QByteArray reply;
    bool closed = false;
    (void)QTest::qWaitFor(
        [&] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    reply.append(buffer, n);
                    continue;
                }
                closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                return closed;
            }
        },
        timeoutMs);
    ::close(fd);
    return closed ? std::optional(reply) : std::nullopt;
}

std::optional<QByteArray> exchange(const QString& path, const QByteArray& request) {
    const int fd = connectTo(path);
    if (fd < 0) {
        return std::nullopt;
    }
    EXPECT_EQ(::send(fd, request.constData(), request.size(), MSG_NOSIGNAL), request.size());
    return readUntilClosed(fd);
}

// Runs the exchange in a child process (optionally under another user id) and hands back what
// that process received. The child uses only async-signal-safe calls.
std::optional<QByteArray> exchangeInChild(const QString& path, const QByteArray& request,
                                          uid_t uid = ::getuid()) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const sockaddr_un address = addressOf(path);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        if (uid != ::getuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(3);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(2);
        }
        ::send(fd, request.constData(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            ::write(pipeFds[1], buffer, n);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    int status = -1;
    const bool exited = QTest::qWaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, generousMs);
    QByteArray received;
    char buffer[4096];
    ssize_t n;
    while (exited && (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        received.append(buffer, n);
    }
    ::close(pipeFds[0]);
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return std::nullopt;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return received;
}

QByteArray okReply(const QByteArray& data) {
    return R"({"data":)" + data + R"(,"ok":true})" + "\n";
}
QByteArray errorReply(const QString& text) {
    return R"({"error":)" + vl::JsonWriter::quoted(text) + R"(,"ok":false})" + "\n";
}

QString startFailure(MacAppControl& control, const QString& path) {
    try {
        control.start(path);
    } catch (const MacPeerFailure& failure) {
        return failure.description();
    }
    return QStringLiteral("<started>");
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

// A socket file that nothing listens on, as a crashed run leaves it.
void leaveStaleSocket(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = addressOf(path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

class MacAppControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        m_path = m_root.path() + "/home/.vantraloom/app-control.sock";
        m_control.setHandler([this](const QJsonObject& request) {
            m_requests.append(request);
            if (request.value("action") == "fail") {
                throw MacPeerFailure(QStringLiteral("动作失败 \"x\""));
            }
            if (request.value("action") == "later") {
                return QtFuture::makeExceptionalFuture<QJsonObject>(
                    std::make_exception_ptr(MacPeerFailure(QStringLiteral("later failure"))));
            }
            return QtFuture::makeReadyFuture(QJsonObject{{"action", request.value("action")}});
        });
    }

    QTemporaryDir m_root;
    QString m_path;
    MacAppControl m_control;
    QList<QJsonObject> m_requests;
};

TEST_F(MacAppControlTest, AClientProcessOfTheSameUserGetsItsReply) {
    m_control.start(m_path);
    ASSERT_TRUE(m_control.isServing());
    EXPECT_EQ(modeOf(m_path) & 07777, 0600u);
    EXPECT_TRUE(S_ISSOCK(modeOf(m_path)));
    EXPECT_EQ(modeOf(QFileInfo(m_path).absolutePath()) & 07777, 0700u);

    // Only the first line is the request; what follows it is ignored.
    EXPECT_EQ(exchangeInChild(m_path, R"({"version":1,"action":"status","path":"/a/b"})"
                                      "\n{\"version\":1,\"action\":\"other\"}\n"),
              okReply(R"({"action":"status"})"));
    ASSERT_EQ(m_requests.size(), 1);
    EXPECT_EQ(m_requests[0], QJsonObject({{"version", 1}, {"action", "status"}, {"path", "/a/b"}}));
    EXPECT_TRUE(QTest::qWaitFor([this] { return m_control.connectionCount() == 0; }, generousMs));
}

TEST_F(MacAppControlTest, EnvelopeAnswers) {
    m_control.start(m_path);
    QJsonParseError emptyError{};
    QJsonDocument::fromJson("", &emptyError);
    QJsonParseError textError{};
    QJsonDocument::fromJson("not json", &textError);
    const struct {
        QByteArray request;
        QByteArray reply;
    } cases[] = {
        {"\n", errorReply(emptyError.errorString())},
        {"not json\n", errorReply(textError.errorString())},
        {"[1]\n", errorReply("Unsupported App control request")},
        {"{}\n", errorReply("Unsupported App control request")},
        {R"({"action":"status"})"
         "\n",
         errorReply("Unsupported App control request")},
        {R"({"version":2,"action":"status"})"
         "\n",
         errorReply("Unsupported App control request")},
        {R"({"version":"1","action":"status"})"
         "\n",
         errorReply("Unsupported App control request")},
        {R"({"version":true,"action":"status"})"
         "\n",
         errorReply("Unsupported App control request")},
        {R"({"version":1.0,"action":"status"})"
         "\n",
         okReply(R"({"action":"status"})")},
        {R"({"version":1,"action":"fail"})"
         "\n",
         errorReply(QStringLiteral("动作失败 \"x\""))},
        {R"({"version":1,"action":"later"})"
         "\n",
         errorReply("later failure")},
        // No newline before the end of the stream: no request, no reply.
        {R"({"version":1,"action":"status"})", ""},
    };
    for (const auto& c : cases) {
        const int fd = connectTo(m_path);
        ASSERT_GE(fd, 0);
        ::send(fd, c.request.constData(), c.request.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(readUntilClosed(fd), c.reply) << c.request.constData();
    }

    m_control.setHandler(nullptr);
    EXPECT_EQ(exchange(m_path, R"({"version":1,"action":"status"})"
                               "\n"),
              errorReply("Unsupported App control request"));
}

TEST_F(MacAppControlTest, RequestsAreBoundedAt8192Bytes) {
    m_control.start(m_path);
    const QByteArray head = R"({"version":1,"action":"status","pad":")";
    const QByteArray fits = head + QByteArray(8192 - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(fits.size(), 8192);
    EXPECT_EQ(exchange(m_path, fits + "\n"), okReply(R"({"action":"status"})"));

    const QByteArray tooLong = head + QByteArray(8193 - head.size() - 2, 'x') + "\"}";
    EXPECT_EQ(exchange(m_path, tooLong + "\n"), QByteArray());
    // A client that keeps sending without a newline is cut off too.
    EXPECT_EQ(exchange(m_path, QByteArray(20000, 'x')), QByteArray());
    EXPECT_EQ(m_requests.size(), 1);
}

TEST_F(MacAppControlTest, ASilentClientIsClosedWithoutReplyAfterTheReceiveTimeOut) {
    m_control.start(m_path);
    const int fd = connectTo(m_path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readUntilClosed(fd, (MacAppControl::ioTimeoutSeconds + 25) * 1000), QByteArray());
    EXPECT_TRUE(m_requests.isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([this] { return m_control.connectionCount() == 0; }, generousMs));
}

TEST_F(MacAppControlTest, TheNinthConnectionIsClosedWhileEightAreOpen) {
    m_control.start(m_path);
    std::vector<int> waiting;
    for (int i = 0; i < MacAppControl::maxConnections; ++i) {
        waiting.push_back(connectTo(m_path));
        ASSERT_GE(waiting.back(), 0);
    }
    ASSERT_TRUE(QTest::qWaitFor([this] { return m_control.connectionCount() == 8; }, generousMs));

    EXPECT_EQ(exchange(m_path, R"({"version":1,"action":"status"})"
                               "\n"),
              QByteArray());
    EXPECT_TRUE(m_requests.isEmpty());

    ::close(waiting.back()); // the server sees the end of that stream and frees its place
    waiting.pop_back();
    ASSERT_TRUE(QTest::qWaitFor([this] { return m_control.connectionCount() == 7; }, generousMs));
    EXPECT_EQ(exchange(m_path, R"({"version":1,"action":"status"})"
                               "\n"),
              okReply(R"({"action":"status"})"));
    for (int fd : waiting) {
        ::close(fd);
    }
}

TEST_F(MacAppControlTest, AStaleSocketIsReplacedALiveOneIsNot) {
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    leaveStaleSocket(m_path);
    m_control.start(m_path);
    EXPECT_EQ(exchange(m_path, R"({"version":1,"action":"status"})"
                               "\n"),
              okReply(R"({"action":"status"})"));

    MacAppControl second;
    EXPECT_EQ(startFailure(second, m_path), QStringLiteral("另一份 App 已提供控制接口。"));
    EXPECT_FALSE(second.isServing());
    EXPECT_TRUE(S_ISSOCK(modeOf(m_path)));
    EXPECT_EQ(exchange(m_path, R"({"version":1,"action":"status"})"
                               "\n"),
              okReply(R"({"action":"status"})"));
}

TEST_F(MacAppControlTest, RefusesAPathTakenByAnythingButItsOwnSocket) {
    const QString folder = QFileInfo(m_path).absolutePath();
    QDir().mkpath(folder);

    // A live socket of another server behind a symbolic link is still refused: links never count.
    MacAppControl other;
    const QString otherPath = m_root.path() + "/other.sock";
    other.start(otherPath);

    const std::function<void()> makers[] = {
        [&] {
            QFile file(m_path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        },
        [&] { ASSERT_TRUE(QDir().mkdir(m_path)); },
        [&] { ASSERT_TRUE(QFile::link(otherPath, m_path)); },
    };
    for (const auto& make : makers) {
        make();
        const mode_t before = modeOf(m_path);
        EXPECT_EQ(startFailure(m_control, m_path), QStringLiteral("App 控制路径已被其他文件占用。"));
        EXPECT_EQ(modeOf(m_path), before);
        EXPECT_FALSE(m_control.isServing());
        ASSERT_TRUE(QFileInfo(m_path).isSymLink() || QFileInfo(m_path).isFile() ? QFile::remove(m_path)
                                                                                : QDir().rmdir(m_path));
    }

    if (::getuid() == 0) {
        leaveStaleSocket(m_path);
        ASSERT_EQ(::lchown(QFile::encodeName(m_path).constData(), 65534, 65534), 0);
        EXPECT_EQ(startFailure(m_control, m_path), QStringLiteral("App 控制路径已被其他文件占用。"));
        EXPECT_TRUE(S_ISSOCK(modeOf(m_path)));
        ASSERT_TRUE(QFile::remove(m_path));
    }

    // A link to nothing is not "an existing file"; binding over it fails.
    ASSERT_TRUE(QFile::link(m_root.path() + "/nowhere", m_path));
    EXPECT_EQ(startFailure(m_control, m_path), QStringLiteral("无法绑定 App 控制接口。"));
    EXPECT_FALSE(QFile::exists(m_root.path() + "/nowhere"));
}

TEST_F(MacAppControlTest, PathLengthIsBoundByTheSocketAddress) {
    const int limit = static_cast<int>(sizeof(sockaddr_un::sun_path)) - 1;
    const QString base = m_root.path() + "/d/";
    const QString longest = base + QString(limit - QFile::encodeName(base).size(), 'a');
    ASSERT_EQ(QFile::encodeName(longest).size(), limit);
    EXPECT_EQ(startFailure(m_control, longest + "a"), QStringLiteral("App 控制路径过长。"));
    EXPECT_FALSE(m_control.isServing());
    m_control.start(longest);
    EXPECT_TRUE(m_control.isServing());
}

TEST_F(MacAppControlTest, StartTwiceStopAndStartAgain) {
    m_control.start(m_path);
    m_control.start(m_root.path() + "/elsewhere.sock"); // already serving: nothing changes
    EXPECT_FALSE(QFile::exists(m_root.path() + "/elsewhere.sock"));

    m_control.stop();
    EXPECT_FALSE(m_control.isServing());
    EXPECT_FALSE(QFileInfo::exists(m_path));
    EXPECT_LT(connectTo(m_path), 0);
    m_control.stop();

    m_control.start(m_path); // the handler stays installed across stop and start
    EXPECT_EQ(exchange(m_path, R"({"version":1,"action":"again"})"
                               "\n"),
              okReply(R"({"action":"again"})"));
}

TEST_F(MacAppControlTest, StopDuringTheHandlerEndsTheConnectionWithoutReply) {
    QPromise<QJsonObject> pending;
    bool called = false;
    m_control.setHandler([&](const QJsonObject&) {
        called = true;
        return pending.future();
    });
    pending.start();
    m_control.start(m_path);

    const int fd = connectTo(m_path);
    const QByteArray request = R"({"version":1,"action":"status"})"
                               "\n";
    ASSERT_EQ(::send(fd, request.constData(), request.size(), MSG_NOSIGNAL), request.size());
    ASSERT_TRUE(QTest::qWaitFor([&] { return called; }, generousMs));

    m_control.stop();
    EXPECT_FALSE(QFileInfo::exists(m_path));
    EXPECT_EQ(m_control.connectionCount(), 1); // its own task removes it once the handler returns

    pending.addResult(QJsonObject{{"late", true}});
    pending.finish();
    EXPECT_EQ(readUntilClosed(fd), QByteArray());
    EXPECT_TRUE(QTest::qWaitFor([this] { return m_control.connectionCount() == 0; }, generousMs));
}

TEST_F(MacAppControlTest, AnotherUsersClientIsClosedWithoutReply) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to run a client under another user id";
    }
    m_control.start(m_path);
    // Let the other user reach the socket at all, so the peer check is what refuses it.
    for (const QString& folder : {m_root.path(), m_root.path() + "/home", QFileInfo(m_path).absolutePath()}) {
        ::chmod(QFile::encodeName(folder).constData(), 0755);
    }
    ::chmod(QFile::encodeName(m_path).constData(), 0666);
    EXPECT_EQ(exchangeInChild(m_path,
                              R"({"version":1,"action":"status"})"
                              "\n",
                              65534),
              QByteArray());
    EXPECT_TRUE(m_requests.isEmpty());
    EXPECT_EQ(exchangeInChild(m_path, R"({"version":1,"action":"status"})"
                                      "\n"),
              okReply(R"({"action":"status"})"));
}

} // namespace
