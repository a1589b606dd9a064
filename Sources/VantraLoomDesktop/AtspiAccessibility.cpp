#include "AtspiAccessibility.h"

#include "DesktopFailure.h"
#include "SessionBus.h"
#include "TextLimits.h"

#include <QJsonArray>
#include <QUuid>
#include <algorithm>
#include <memory>
#include <utility>

#include <atspi/atspi.h>
#include <dbus/dbus.h>

namespace vld {
namespace {

constexpr int maxApplications = 64;
constexpr int maxWindowsPerApplication = 20;
constexpr int maxWindows = 64;
constexpr int maxDepth = 7;
constexpr int elementsPerWindow = 200;
constexpr int controlsPerWindow = 64;
constexpr int childrenPerElement = 100;
constexpr int textLength = 256;
constexpr int messagingTimeoutMs = 100;
constexpr int readAttempts = 2;
constexpr int registryStartupMs = 2000;

// Accessibility error codes of the controller's wire.
constexpr int noActionCode = -25206;
constexpr int noReplyCode = -25204;
constexpr int goneCode = -25202;
constexpr int refusedCode = -25200;

const QStringList recordedRoles = {"AXButton",    "AXCheckBox",   "AXRadioButton",
                                   "AXTextField", "AXStaticText", "AXSheet"};
const QStringList pressableRoles = {"AXButton", "AXCheckBox", "AXRadioButton"};

struct Roles {
    QString role, subrole;
};

Roles rolesOf(AtspiRole role) {
    switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
        return {"AXButton", ""};
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_TOGGLE_BUTTON:
        return {"AXCheckBox", ""};
    case ATSPI_ROLE_RADIO_BUTTON:
        return {"AXRadioButton", ""};
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_EDITBAR:
    case ATSPI_ROLE_TEXT:
        return {"AXTextField", ""};
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
        return {"AXStaticText", ""};
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
        return {"AXWindow", "AXStandardWindow"};
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
        return {"AXWindow", "AXDialog"};
    default:
        return {"", ""};
    }
}

// Every read that fails counts as empty; errors are dropped.
struct Error {
    GError* error = nullptr;
    ~Error() { g_clear_error(&error); }
    GError** operator&() {
        g_clear_error(&error);
        return &error;
    }
    bool failed() const { return error != nullptr; }
};

// libatspi gives up on a call the application has not answered within the messaging time-out and,
// for most reads, says nothing of it: a text comes back empty, a child count as none, a state set as
// a gone object's. Only the time the call took tells such a read from an answer. (An application it
// has known for under two seconds is given longer; an answer that late is taken as none, which at
// worst ends a walk early.) A read left unanswered is made again, up to `attempts` times in all, so
// that an application held up for a moment (a loaded machine) still gives its answer; nothing when
// none was answered.
template <typename Read>
auto answer(const Read& read, int attempts = readAttempts) -> std::optional<decltype(read())> {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        auto value = read();
        if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(messagingTimeoutMs)) {
            return value;
        }
    }
    return std::nullopt;
}

QString take(gchar* text) {
    const QString result = text ? firstCharacters(QString::fromUtf8(text), textLength) : QString();
    g_free(text);
    return result;
}

// Each read below gives nothing when the application left it unanswered; a read it answered with an
// error gives what a failed read gives.
std::optional<QString> name(AtspiAccessible* element, int attempts = readAttempts) {
    return answer(
        [element] {
            Error error;
            return take(atspi_accessible_get_name(element, &error));
        },
        attempts);
}

std::optional<QString> description(AtspiAccessible* element) {
    return answer([element] {
        Error error;
        return take(atspi_accessible_get_description(element, &error));
    });
}

std::optional<Roles> roles(AtspiAccessible* element, int attempts = readAttempts) {
    return answer(
        [element] {
            Error error;
            const AtspiRole role = atspi_accessible_get_role(element, &error);
            return error.failed() ? Roles{} : rolesOf(role);
        },
        attempts);
}

std::optional<QJsonObject> bounds(AtspiAccessible* element, int attempts = readAttempts) {
    AtspiComponent* component = atspi_accessible_get_component_iface(element);
    if (!component) {
        return QJsonObject();
    }
    const std::optional<QJsonObject> result = answer(
        [component] {
            Error error;
            AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
            const QJsonObject read = !rect || error.failed() ? QJsonObject()
                                                             : QJsonObject{{"x", double(rect->x)},
                                                                           {"y", double(rect->y)},
                                                                           {"width", double(rect->width)},
                                                                           {"height", double(rect->height)}};
            g_free(rect);
            return read;
        },
        attempts);
    g_object_unref(component);
    return result;
}

// The sensitive state; an unreadable state counts as enabled.
std::optional<bool> enabled(AtspiAccessible* element) {
    return answer([element] {
        AtspiStateSet* states = atspi_accessible_get_state_set(element);
        if (!states) {
            return true;
        }
        const bool sensitive = atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
        const bool known = !atspi_state_set_is_empty(states);
        g_object_unref(states);
        return sensitive || !known;
    });
}

struct Unref {
    void operator()(AtspiAccessible* element) const { g_object_unref(element); }
};
using Held = std::unique_ptr<AtspiAccessible, Unref>;

void unref(std::vector<AtspiAccessible*>& elements) {
    for (AtspiAccessible* element : elements) {
        g_object_unref(element);
    }
    elements.clear();
}

// The first `limit` children; nothing when the count or a child went unanswered, as a list with one
// left out would put the next in its place.
std::optional<std::vector<AtspiAccessible*>> children(AtspiAccessible* element, int limit) {
    const std::optional<int> count = answer([element] {
        Error error;
        const int read = atspi_accessible_get_child_count(element, &error);
        return error.failed() ? 0 : read;
    });
    if (!count) {
        return std::nullopt;
    }
    std::vector<AtspiAccessible*> result;
    for (int i = 0; i < std::min(*count, limit); ++i) {
        std::optional<Held> child = answer([element, i] {
            Error error;
            return Held(atspi_accessible_get_child_at_index(element, i, &error));
        });
        if (!child) {
            unref(result);
            return std::nullopt;
        }
        if (*child) {
            result.push_back(child->release());
        }
    }
    return result;
}

constexpr int busCheckMs = 1000;

// A method call on `bus` that waits at most the bus check's time; the reply or nullptr.
DBusMessage* callBriefly(DBusConnection* bus, DBusMessage* message) {
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, message, busCheckMs, &error);
    dbus_message_unref(message);
    dbus_error_free(&error);
    return reply;
}

// The address of the accessibility bus, when the session bus names one within the check's time
// and that bus answers there. libatspi ends the process (g_error) when it cannot reach the bus, so
// it is only started on an address proven to work.
std::optional<QByteArray> reachableAccessibilityBus() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return std::nullopt;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* session = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    dbus_error_free(&error);
    if (!session) {
        return std::nullopt;
    }
    dbus_connection_set_exit_on_disconnect(session, FALSE);
    std::optional<QByteArray> address;
    if (DBusMessage* reply =
            callBriefly(session, dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                              "GetAddress"))) {
        const char* text = nullptr;
        if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) && text &&
            *text) {
            address = QByteArray(text);
        }
        dbus_message_unref(reply);
    }
    dbus_connection_close(session);
    dbus_connection_unref(session);
    if (!address) {
        return std::nullopt;
    }
    dbus_error_init(&error);
    DBusConnection* accessibilityBus = dbus_connection_open_private(address->constData(), &error);
    dbus_error_free(&error);
    if (!accessibilityBus) {
        return std::nullopt;
    }
    dbus_connection_set_exit_on_disconnect(accessibilityBus, FALSE);
    DBusMessage* hello =
        callBriefly(accessibilityBus, dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                                   DBUS_INTERFACE_DBUS, "Hello"));
    if (hello) {
        dbus_message_unref(hello);
    }
    dbus_connection_close(accessibilityBus);
    dbus_connection_unref(accessibilityBus);
    return hello ? address : std::nullopt;
}

// Starts libatspi once the accessibility bus can be reached; until then every inspection finds
// nothing, as failed accessibility reads do, and the next one checks again. libatspi is started at
// most once: a start that fails leaves it unusable for the life of the process.
bool initialised() {
    static std::optional<bool> started;
    if (started) {
        return *started;
    }
    const std::optional<QByteArray> address = reachableAccessibilityBus();
    if (!address) {
        return false;
    }
    // libatspi takes this address before any other way of finding the bus, so it opens the one
    // that was just checked. The variable is put back afterwards: it is meant for libatspi only.
    const std::optional<QByteArray> previous = qEnvironmentVariableIsSet("AT_SPI_BUS_ADDRESS")
                                                   ? std::optional(qgetenv("AT_SPI_BUS_ADDRESS"))
                                                   : std::nullopt;
    qputenv("AT_SPI_BUS_ADDRESS", *address);
    started = atspi_init() == 0;
    if (previous) {
        qputenv("AT_SPI_BUS_ADDRESS", *previous);
    } else {
        qunsetenv("AT_SPI_BUS_ADDRESS");
    }
    if (*started) {
        // The registry may still be starting on the first call (the bus activates it on demand);
        // every later call has the messaging time-out.
        atspi_set_timeout(messagingTimeoutMs, registryStartupMs);
    }
    return *started;
}

} // namespace

AtspiAccessibility::AtspiAccessibility(std::function<bool()> trusted,
                                       std::function<std::optional<qint32>()> frontmost, Clock clock)
    : trusted(std::move(trusted)), frontmost(std::move(frontmost)), clock(std::move(clock)) {
    if (!this->clock) {
        this->clock = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
        };
    }
}

AtspiAccessibility::~AtspiAccessibility() {
    clearTargets();
}

void AtspiAccessibility::clearTargets() {
    for (auto& [id, target] : targets) {
        g_object_unref(target.element);
    }
    targets.clear();
}

bool AtspiAccessibility::pastDeadline() const {
    return clock() >= deadline;
}

QJsonArray AtspiAccessibility::inspect(std::optional<qint32> pid) {
    if (!trusted()) {
        throw DesktopFailure("Accessibility permission is required to inspect desktop controls");
    }
    clearTargets();
    inspectedAt = clock();
    deadline = *inspectedAt + inspectionTime;
    QJsonArray windows;
    if (!initialised()) {
        return windows;
    }
    const std::optional<qint32> front = frontmost();

    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) {
        return windows;
    }
    struct Candidate {
        AtspiAccessible* application;
        qint32 pid;
        std::vector<AtspiAccessible*> windows;
    };
    std::vector<Candidate> candidates;
    std::vector<AtspiAccessible*> applications =
        children(desktop, G_MAXINT).value_or(std::vector<AtspiAccessible*>());
    for (AtspiAccessible*& application : applications) {
        if (pastDeadline()) {
            break;
        }
        Error error;
        const qint32 applicationPid =
            static_cast<qint32>(atspi_accessible_get_process_id(application, &error));
        if (error.failed() || (pid && applicationPid != *pid)) {
            continue;
        }
        // Only applications with a toplevel count, like the other platform's regular applications.
        std::vector<AtspiAccessible*> toplevels =
            children(application, maxWindowsPerApplication).value_or(std::vector<AtspiAccessible*>());
        if (toplevels.empty()) {
            continue;
        }
        candidates.push_back({application, applicationPid, std::move(toplevels)});
        application = nullptr;
    }
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
        return front && a.pid == *front && b.pid != *front;
    });
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        Candidate& candidate = candidates[index];
        const bool walked = index < maxApplications && !pastDeadline() && windows.size() < maxWindows;
        for (AtspiAccessible* window : candidate.windows) {
            if (!walked || windows.size() >= maxWindows) {
                break;
            }
            int budget = elementsPerWindow;
            QJsonArray controls;
            walk(window, 0, budget, controls);
            // Every toplevel of an application is a window here, whatever role its toolkit gives it
            // (Qt reports a plain top-level widget as a filler).
            // Reads the application leaves unanswered give what failed reads give. Past the deadline
            // each is made once: an application that does not answer would hold every window it
            // still lists for longer.
            const int attempts = pastDeadline() ? 1 : readAttempts;
            Roles windowRoles = roles(window, attempts).value_or(Roles{});
            if (windowRoles.role != "AXWindow") {
                windowRoles = {"AXWindow", "AXStandardWindow"};
            }
            const QJsonObject frame = bounds(window, attempts).value_or(QJsonObject());
            windows.append(QJsonObject{{"app", name(candidate.application, attempts).value_or(QString())},
                                       {"pid", candidate.pid},
                                       {"title", name(window, attempts).value_or(QString())},
                                       {"role", windowRoles.role},
                                       {"subrole", windowRoles.subrole},
                                       {"bounds", frame},
                                       {"controls", controls}});
        }
        unref(candidate.windows);
        g_object_unref(candidate.application);
    }
    for (AtspiAccessible* application : applications) {
        if (application) {
            g_object_unref(application);
        }
    }
    g_object_unref(desktop);
    return windows;
}

void AtspiAccessibility::walk(AtspiAccessible* element, int depth, int& budget, QJsonArray& controls) {
    if (depth > maxDepth || budget < 1 || controls.size() >= controlsPerWindow || pastDeadline()) {
        return;
    }
    --budget;
    // An element the application leaves a read of unanswered ends the window's walk, as a spent budget
    // does: listed with empty texts, or left out so that the next control takes its place, it would be
    // a wrong control in a list that looks whole. The controls found before it stand, as at the
    // deadline.
    const std::optional<Roles> elementRoles = roles(element);
    if (!elementRoles) {
        budget = 0;
        return;
    }
    if (recordedRoles.contains(elementRoles->role) || elementRoles->subrole == "AXDialog") {
        const std::optional<QString> title = name(element);
        const std::optional<QString> text = title ? description(element) : std::nullopt;
        const std::optional<QJsonObject> frame = text ? bounds(element) : std::nullopt;
        const std::optional<bool> sensitive = frame ? enabled(element) : std::nullopt;
        if (!sensitive) {
            budget = 0;
            return;
        }
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        if (pressableRoles.contains(elementRoles->role)) {
            targets[id] = Target{static_cast<AtspiAccessible*>(g_object_ref(element)), *title,
                                 elementRoles->role, *text};
        }
        controls.append(QJsonObject{{"id", id},
                                    {"role", elementRoles->role},
                                    {"subrole", elementRoles->subrole},
                                    {"title", *title},
                                    {"description", *text},
                                    {"bounds", *frame},
                                    {"enabled", *sensitive},
                                    {"pressable", targets.count(id) > 0}});
    }
    std::optional<std::vector<AtspiAccessible*>> below = children(element, childrenPerElement);
    if (!below) {
        budget = 0;
        return;
    }
    for (AtspiAccessible* child : *below) {
        walk(child, depth + 1, budget, controls);
    }
    unref(*below);
}

void AtspiAccessibility::press(const QString& controlId) {
    const auto found = targets.find(controlId);
    if (!inspectedAt || clock() - *inspectedAt >= validity || found == targets.end()) {
        throw DesktopFailure("Control is stale; inspect the current desktop again before acting");
    }
    AtspiAccessible* element = found->second.element;
    // Fresh reads, not what the library remembers from the inspection.
    atspi_accessible_clear_cache(element);
    if (name(element).value_or(QString()) != found->second.title ||
        roles(element).value_or(Roles{}).role != found->second.role ||
        description(element).value_or(QString()) != found->second.description) {
        throw DesktopFailure("Control changed; inspect again before acting");
    }
    if (!enabled(element).value_or(true)) {
        throw DesktopFailure("Control is disabled");
    }
    AtspiAction* action = atspi_accessible_get_action_iface(element);
    if (!action) {
        throw DesktopFailure(QString("Control press rejected (%1)").arg(noActionCode));
    }
    Error error;
    const int count = atspi_action_get_n_actions(action, &error);
    int chosen = error.failed() || count < 1 ? -1 : 0;
    for (int i = 0; i < count && !error.failed(); ++i) {
        Error nameError;
        gchar* actionName = atspi_action_get_action_name(action, i, &nameError);
        const QString text = QString::fromUtf8(actionName).toLower();
        g_free(actionName);
        if (text == "click" || text == "press" || text == "activate" || text == "toggle") {
            chosen = i;
            break;
        }
    }
    int code = 0;
    if (chosen < 0) {
        code = error.failed() ? noReplyCode : noActionCode;
    } else {
        Error doError;
        const gboolean done = atspi_action_do_action(action, chosen, &doError);
        if (doError.failed()) {
            // libatspi passes the bus's message on: a missing reply reads as such, anything else
            // means the object is no longer there.
            const QString message = QString::fromUtf8(doError.error->message).toLower();
            const bool timedOut =
                message.contains("reply") || message.contains("timeout") || message.contains("timed out");
            code = timedOut ? noReplyCode : goneCode;
        } else if (!done) {
            code = refusedCode;
        }
    }
    g_object_unref(action);
    if (code != 0) {
        throw DesktopFailure(QString("Control press rejected (%1)").arg(code));
    }
    g_object_unref(element);
    targets.erase(found);
}

void AtspiAccessibility::enableApplications() {
    enableAccessibility();
}

bool enableAccessibility() {
    return SessionBus().setBoolean("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status", "IsEnabled", true);
}

} // namespace vld
