#include "InputFixture.h"

#include "XConnection.h"

#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <linux/sockios.h>
#include <memory>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace vldtest {

using Event = InputRecorder::Event;

std::vector<Event> only(const std::vector<Event>& events, std::initializer_list<Event::Kind> kinds) {
    std::vector<Event> result;
    for (const Event& event : events) {
        if (std::find(kinds.begin(), kinds.end(), event.kind) != kinds.end()) {
            result.push_back(event);
        }
    }
    return result;
}

QString typed(const std::vector<Event>& events) {
    QString text;
    for (const Event& event : only(events, {Event::KeyDown})) {
        text += event.keysym == XK_Return ? QStringLiteral("\n") : event.text;
    }
    return text;
}

std::vector<unsigned long> keymap(const QString& display, int* perKeycode) {
    const std::unique_ptr<vld::XConnection> x = vld::XConnection::open(display.toLatin1().constData());
    if (!x) {
        ADD_FAILURE() << "cannot connect to " << display.toStdString() << ": " << std::strerror(errno);
        return {};
    }
    int minKeycode = 0, maxKeycode = 0, width = 0;
    XDisplayKeycodes(x->display(), &minKeycode, &maxKeycode);
    KeySym* map = XGetKeyboardMapping(x->display(), static_cast<KeyCode>(minKeycode),
                                      maxKeycode - minKeycode + 1, &width);
    std::vector<unsigned long> symbols(map, map + (maxKeycode - minKeycode + 1) * width);
    XFree(map);
    if (perKeycode) {
        *perKeycode = width;
    }
    return symbols;
}

std::vector<unsigned long> keyboard(const QString& display) {
    std::vector<unsigned long> all = keymap(display);
    const std::unique_ptr<vld::XConnection> x = vld::XConnection::open(display.toLatin1().constData());
    if (!x) {
        ADD_FAILURE() << "cannot connect to " << display.toStdString() << ": " << std::strerror(errno);
        return all;
    }
    XkbDescPtr xkb = XkbGetMap(x->display(), 0, XkbUseCoreKbd);
    if (xkb && XkbGetControls(x->display(), XkbGroupsWrapMask, xkb) == Success && xkb->ctrls) {
        all.push_back(xkb->ctrls->num_groups);
    }
    if (xkb) {
        XkbFreeKeyboard(xkb, 0, True);
    }
    return all;
}

::testing::AssertionResult keyboardAsFound(const QString& display,
                                           const std::vector<unsigned long>& asFound) {
    const std::vector<unsigned long> now = keyboard(display);
    if (now == asFound) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    result << "keys left lent:";
    const std::unique_ptr<vld::XConnection> x = vld::XConnection::open(display.toLatin1().constData());
    if (!x || now.empty() || asFound.empty()) {
        return result << " the keyboard cannot be read";
    }
    if (now.back() != asFound.back()) {
        result << " " << asFound.back() << " groups, now " << now.back() << ";";
    }
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(x->display(), &minKeycode, &maxKeycode);
    const std::size_t keys = static_cast<std::size_t>(maxKeycode - minKeycode + 1);
    const std::size_t width = (now.size() - 1) / keys, widthAsFound = (asFound.size() - 1) / keys;
    for (std::size_t key = 0; key < keys; ++key) {
        for (std::size_t level = 0; level < std::max(width, widthAsFound); ++level) {
            const unsigned long is = level < width ? now[key * width + level] : NoSymbol;
            const unsigned long was = level < widthAsFound ? asFound[key * widthAsFound + level] : NoSymbol;
            if (is != was) {
                result << " key " << minKeycode + key << " place " << level << " shows 0x"
                       << QString::number(is, 16).toStdString() << " (was 0x"
                       << QString::number(was, 16).toStdString() << ");";
            }
        }
    }
    for (const vld::HelperRecord::Entry& entry : vld::HelperRecord(*x).others()) {
        result << " a record of a helper " << (entry.running ? "running" : "ended") << " lists";
        for (const vld::HelperRecord::Key& key : entry.state.keys) {
            result << " key " << key.keycode << " (programs yet to read it:";
            for (const std::vector<unsigned long>& readers : key.readers) {
                result << " " << readers.size();
            }
            result << ")";
        }
        result << " and " << entry.state.asked.size() << " programs asked;";
    }
    return result;
}

bool keymapHas(const QString& display, unsigned long keysym) {
    const std::vector<unsigned long> symbols = keymap(display);
    return std::find(symbols.begin(), symbols.end(), keysym) != symbols.end();
}

std::vector<vld::HelperRecord::Key> keysLentByRunningHelpers(const QString& display) {
    const std::unique_ptr<vld::XConnection> x = vld::XConnection::open(display.toLatin1().constData());
    if (!x) {
        return {};
    }
    vld::HelperRecord records(*x);
    std::vector<vld::HelperRecord::Key> keys;
    for (const vld::HelperRecord::Entry& entry : records.others()) {
        if (entry.running) {
            keys.insert(keys.end(), entry.state.keys.begin(), entry.state.keys.end());
        }
    }
    return keys;
}

bool endSeen(const QString& display, std::size_t stillRunning) {
    const std::unique_ptr<vld::XConnection> x = vld::XConnection::open(display.toLatin1().constData());
    return x && QTest::qWaitFor(
                    [&] {
                        const std::vector<vld::HelperRecord::Entry> records = vld::HelperRecord(*x).others();
                        return std::count_if(records.begin(), records.end(), [](const auto& entry) {
                                   return entry.running;
                               }) <= static_cast<std::ptrdiff_t>(stillRunning);
                    },
                    30000);
}

bool helpersWaitForReaders(const QString& display) {
    const std::vector<vld::HelperRecord::Key> keys = keysLentByRunningHelpers(display);
    return std::any_of(keys.begin(), keys.end(), [](const vld::HelperRecord::Key& key) {
        return std::any_of(key.readers.begin(), key.readers.end(),
                           [](const auto& readers) { return !readers.empty(); });
    });
}

std::vector<int> socketsOf(qint64 pid) {
    std::vector<int> sockets;
    std::error_code failed;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", failed)) {
        if (std::filesystem::read_symlink(entry.path(), failed).string().starts_with("socket:")) {
            sockets.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return sockets;
}

namespace {

// Whether the far ends have read everything the process sent on its sockets (nothing known where its
// sockets cannot be looked at).
bool allSentRead(pid_t pid) {
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) {
        return true;
    }
    bool read = true;
    for (const int descriptor : socketsOf(pid)) {
        const int socket = static_cast<int>(::syscall(SYS_pidfd_getfd, process, descriptor, 0));
        int unread = 0;
        read = read && (socket < 0 || ::ioctl(socket, SIOCOUTQ, &unread) != 0 || unread == 0);
        if (socket >= 0) {
            ::close(socket);
        }
    }
    ::close(process);
    return read;
}

} // namespace

bool stopOutsideHolds(HelperProcess& helper, const QString& display) {
    const auto pid = static_cast<pid_t>(helper.processId());
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Connected before the stop: a server held by the helper would not take the connection.
        std::shared_ptr<vld::XConnection> other = vld::XConnection::open(display.toLatin1().constData());
        if (!other || ::kill(pid, SIGSTOP) != 0) {
            return false;
        }
        // A hold it asked for just before the stop may reach the server after the question below: the
        // question goes once the server has all it sent.
        if (!QTest::qWaitFor([&] { return allSentRead(pid); }, 2000)) {
            ::kill(pid, SIGCONT);
            continue;
        }
        auto answered = std::make_shared<std::atomic<bool>>(false);
        std::thread([other, answered] {
            XSync(other->display(), False);
            *answered = true;
        }).detach();
        if (QTest::qWaitFor([&] { return answered->load(); }, 2000)) {
            return true;
        }
        ::kill(pid, SIGCONT);
        if (!QTest::qWaitFor([&] { return answered->load(); }, 30000)) {
            return false; // the display answers no one: the thread ends with the server
        }
    }
    return false;
}

namespace {

// The keycodes of the display's keymap that carry no symbol at all, lowest first.
std::vector<unsigned> emptyKeys(const QString& display) {
    int perKeycode = 1;
    const std::vector<unsigned long> symbols = keymap(display, &perKeycode);
    const std::unique_ptr<vld::XConnection> x = vld::XConnection::open(display.toLatin1().constData());
    if (!x) {
        ADD_FAILURE() << "no connection to " << display.toStdString();
        return {};
    }
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(x->display(), &minKeycode, &maxKeycode);
    std::vector<unsigned> empty;
    for (auto key = symbols.begin(); key != symbols.end(); key += perKeycode) {
        if (std::all_of(key, key + perKeycode, [](unsigned long sym) { return sym == NoSymbol; })) {
            empty.push_back(static_cast<unsigned>(minKeycode + (key - symbols.begin()) / perKeycode));
        }
    }
    return empty;
}

} // namespace

int spareKeys(const QString& display) {
    return std::max(0, static_cast<int>(emptyKeys(display).size()) - 1);
}

unsigned askingKey(const QString& display) {
    const std::vector<unsigned> empty = emptyKeys(display);
    return empty.empty() ? 0 : empty.front();
}

std::optional<qsizetype> typedBeforeStop(const QJsonObject& reply, qsizetype length, const QString& reason) {
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^(%1): typed (\\d+) of %2 characters$").arg(reason).arg(length))
            .match(reply.value("error").toString());
    if (reply.value("ok").toBool() || !match.hasMatch() || match.captured(2).toLongLong() > length) {
        return std::nullopt;
    }
    return match.captured(2).toLongLong();
}

::testing::AssertionResult stoppedShort(const QJsonObject& reply, qsizetype length, const QString& reason,
                                        std::optional<qsizetype> typed) {
    const std::optional<qsizetype> said = typedBeforeStop(reply, length, reason);
    if (!said || (typed && *said != *typed)) {
        return ::testing::AssertionFailure()
               << "replied "
               << (reply.value("ok").toBool() ? "ok, as if typed whole"
                                              : reply.value("error").toString().toStdString());
    }
    return ::testing::AssertionSuccess();
}

QString readThrough(RealProgram& program, const QString& last) {
    QString read;
    (void)QTest::qWaitFor(
        [&] {
            read += program.take(0, 0);
            return read.endsWith(last);
        },
        30000);
    return read;
}

int carried(const QString& display) {
    return 8 * spareKeys(display);
}

long rootPropertyBytes(const QString& display) {
    const std::unique_ptr<vld::XConnection> x = vld::XConnection::open(display.toLatin1().constData());
    Display* dpy = x->display();
    int count = 0;
    Atom* names = XListProperties(dpy, x->root(), &count);
    long bytes = 0;
    for (int i = 0; i < count; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // Read for none of its length: what is left to read is all of it.
        if (XGetWindowProperty(dpy, x->root(), names[i], 0, 0, False, AnyPropertyType, &type, &format, &items,
                               &after, &data) == Success) {
            bytes += static_cast<long>(after);
        }
        if (data) {
            XFree(data);
        }
    }
    if (names) {
        XFree(names);
    }
    return bytes;
}

XkbChanges::XkbChanges(const QString& display, const std::function<void(Display*)>& select,
                       std::function<bool(const XkbEvent&)> counts)
    : x(vld::XConnection::open(display.toLatin1().constData())), counts(std::move(counts)) {
    if (x && XkbQueryExtension(x->display(), nullptr, &xkbEvent, nullptr, nullptr, nullptr)) {
        Display* dpy = x->display();
        select(dpy);
        // Raw key events reach every client that asks for them, whoever holds the keyboard.
        int event = 0, error = 0, major = 2, minor = 2;
        if (XQueryExtension(dpy, "XInputExtension", &xiOpcode, &event, &error) &&
            XIQueryVersion(dpy, &major, &minor) == Success) {
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XISetMask(bits, XI_RawKeyPress);
            XISetMask(bits, XI_RawKeyRelease);
            XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
            XISelectEvents(dpy, x->root(), &mask, 1);
        } else {
            xiOpcode = -1;
        }
        XSync(dpy, False);
        listening = true;
    }
}

XkbChanges::~XkbChanges() = default;

void XkbChanges::hear() {
    Display* dpy = x->display();
    XSync(dpy, False);
    while (XPending(dpy)) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type == xkbEvent && counts(reinterpret_cast<const XkbEvent&>(event))) {
            ++changes;
        } else if (event.type == GenericEvent && event.xcookie.extension == xiOpcode) {
            atLastKey = changes;
        }
    }
}

int XkbChanges::count() {
    hear();
    return changes;
}

int XkbChanges::beforeLastKey() {
    if (xiOpcode < 0) {
        ADD_FAILURE() << "the server tells no raw key events";
    }
    hear();
    return atLastKey;
}

KeymapChanges::KeymapChanges(const QString& display)
    : KeymapChanges(display, std::make_shared<int>(XkbUseCoreKbd)) {}

// A change of the core keyboard's keymap reaches each keyboard device attached to it, and each tells
// it once. The core keyboard itself tells it, and again whenever it takes the keymap of the device a
// key came from: those of one device alone count.
KeymapChanges::KeymapChanges(const QString& display, const std::shared_ptr<int>& core)
    : XkbChanges(
          display,
          [core](Display* dpy) {
              if (XkbDeviceInfoPtr keyboard = XkbGetDeviceInfo(dpy, 0, XkbUseCoreKbd, 0, 0)) {
                  *core = keyboard->device_spec;
                  XkbFreeDeviceInfo(keyboard, XkbXI_AllDeviceFeaturesMask, True);
              }
              XkbSelectEvents(dpy, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
          },
          [core, counted = std::optional<int>()](const XkbEvent& xkb) mutable {
              if (xkb.any.xkb_type != XkbMapNotify || !(xkb.map.changed & XkbKeySymsMask) ||
                  static_cast<int>(xkb.any.device) == *core) {
                  return false;
              }
              if (!counted) {
                  counted = static_cast<int>(xkb.any.device);
              }
              return static_cast<int>(xkb.any.device) == *counted;
          }) {}

QJsonObject InputFixture::textWhileStopped(RealProgram& program, const QString& text, int busyAtMostMs) {
    KeymapChanges changes(server.display());
    EXPECT_TRUE(changes.ready());
    program.pause();
    helper->send({{"id", "t"}, {"op", "text"}, {"text", text}});
    QJsonObject reply;
    (void)QTest::qWaitFor(
        [&] {
            reply = helper->reply("t", 0);
            return !reply.isEmpty() || changes.count() >= 2;
        },
        busyAtMostMs);
    program.resume();
    return reply.isEmpty() ? helper->reply("t") : reply;
}

Cover::Cover(const QString& display) : x(vld::XConnection::open(display.toLatin1().constData())) {}

Cover::~Cover() = default;

void Cover::lieOver(const QRect& rect) {
    if (!x) {
        ADD_FAILURE() << "no connection for the cover";
        return;
    }
    Display* dpy = x->display();
    if (!window) {
        window = XCreateSimpleWindow(dpy, x->root(), rect.x(), rect.y(), static_cast<unsigned>(rect.width()),
                                     static_cast<unsigned>(rect.height()), 0, 0, 0);
    }
    XMoveResizeWindow(dpy, window, rect.x(), rect.y(), static_cast<unsigned>(rect.width()),
                      static_cast<unsigned>(rect.height()));
    XMapRaised(dpy, window);
    XSync(dpy, False);
}

void Cover::remove() {
    if (x && window) {
        XUnmapWindow(x->display(), window);
        XSync(x->display(), False);
    }
}

QString han(int count, char16_t first) {
    QString text;
    for (int i = 0; i < count; ++i) {
        text += QChar(static_cast<char16_t>(first + i));
    }
    return text;
}

QString latin1Letters(int count) {
    QString letters;
    for (char16_t letter = 0xc0; letters.size() < count; ++letter) {
        if (letter != 0xd7) { // ×
            letters += QChar(letter);
        }
    }
    return letters;
}

::testing::AssertionResult readsAs(const QString& read, const QString& sent) {
    if (read == sent) {
        return ::testing::AssertionSuccess();
    }
    const QList<uint> got = read.toUcs4(), wanted = sent.toUcs4();
    qsizetype wrong = 0, first = -1;
    for (qsizetype i = 0; i < std::max(got.size(), wanted.size()); ++i) {
        if (i >= got.size() || i >= wanted.size() || got[i] != wanted[i]) {
            wrong += 1;
            first = first < 0 ? i : first;
        }
    }
    auto shown = [](QString text) { return text.replace('\n', QStringLiteral("\\n")).toStdString(); };
    return ::testing::AssertionFailure()
           << got.size() << " characters read for the " << wanted.size() << " sent, " << wrong
           << " of them wrong or missing, the first at " << first << "\n  read: " << shown(read)
           << "\n  sent: " << shown(sent);
}

void expectTypedAndRead(const QJsonObject& reply, const QString& text,
                        const std::function<QString(int timeoutMs)>& read) {
    const bool typed = reply.value("ok").toBool();
    EXPECT_TRUE(typed) << reply.value("error").toString().toStdString();
    EXPECT_TRUE(readsAs(read(typed ? 30000 : 3000), text));
}

} // namespace vldtest
