#pragma once

#include "app/AgentRecord.h"
#include "chat/MacNotificationRoute.h"
#include "connections/MacConnectionCatalog.h"
#include "navigator/SessionWindowMode.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vl {

// The navigator window's title while it has neither a session nor one on the way.
inline const QString sessionNavigatorIdleTitle = QStringLiteral("VantraLoom");

// Which session the navigator shows, which it keeps connected and which row is highlighted: the
// navigator's rules with no widget in them. `Session` is the terminal session type (a fake in
// tests); the navigator owns every live session and reaches its window only through the hooks.
//
// The cache keeps the four most recently shown sessions connected, plus the visible one and any
// that holds an unconfirmed send; every other session is closed and dropped when a session is
// displayed.
template <typename Session> class SessionNavigatorController {
public:
    static constexpr int liveSessionLimit = SessionWindowMode::navigatorKeptConnected;

    struct Target {
        QString key;
        std::optional<QUuid> profileID;
        QString sessionID;
        QString title;
        bool focus = true;
        bool operator==(const Target&) const = default;
    };

    struct Placeholder {
        enum class Kind { opening, failed, empty };
        Kind kind = Kind::empty;
        QString text;
        static Placeholder opening(QString title) { return {Kind::opening, std::move(title)}; }
        static Placeholder failed(QString message) { return {Kind::failed, std::move(message)}; }
        static Placeholder empty() { return {Kind::empty, {}}; }
        bool operator==(const Placeholder&) const = default;
    };

    // ---- hooks of the window
    // Puts the session's view in the detail pane (nullptr: none).
    std::function<void(Session*)> showInDetail;
    // Opens the agent of a row (the model's open).
    std::function<void(const AgentRecord&)> openRow;
    // Shows the window, activates the application and makes the window key.
    std::function<void()> bringForward;
    // False while the user works in the sidebar: a session then never takes the focus itself.
    std::function<bool()> sidebarAllowsFocus = [] { return true; };
    // The title shown for an agent.
    std::function<QString(const AgentRecord&)> titleOf = [](const AgentRecord& agent) {
        return agent.displayName();
    };
    // Called whenever the window title, the placeholder or the selection may have changed.
    std::function<void()> changed;

    // ---- state
    const std::vector<std::unique_ptr<Session>>& liveSessions() const { return m_live; }
    Session* visibleSession() const { return m_visible; }
    const std::optional<Target>& target() const { return m_target; }
    const std::optional<Placeholder>& placeholder() const { return m_placeholder; }
    const std::optional<QString>& selectedRowID() const { return m_selectedRowID; }
    const std::optional<QUuid>& activeProfileID() const { return m_activeProfileID; }
    // The visible session's title, else the target's, else the application's name.
    QString title() const {
        if (m_visible) {
            return titleOf(m_visible->agent());
        }
        return m_target ? m_target->title : sessionNavigatorIdleTitle;
    }

    // The sidebar's rows in order (the groups' rows concatenated).
    void setRows(QList<AgentRecord> rows) { m_rows = std::move(rows); }
    const QList<AgentRecord>& rows() const { return m_rows; }

    // Whether the next session opened by the current user action may take the focus (false for a
    // row chosen with the keyboard in the sidebar).
    bool focusIntent = true;

    static QString keyOf(const Session& session) {
        const auto& connection = session.connection();
        return MacConnectionCatalog::terminalKey(connection ? std::optional<QUuid>(connection->profileID)
                                                            : std::nullopt,
                                                 session.agent().sessionId);
    }
    static std::optional<QUuid> profileOf(const Session& session) {
        const auto& connection = session.connection();
        return connection ? std::optional<QUuid>(connection->profileID) : std::nullopt;
    }

    // ---- the model's operations
    void expect(const QString& key, const std::optional<QUuid>& profileID, const AgentRecord& agent) {
        m_target = Target{key, profileID, agent.sessionId, titleOf(agent), focusIntent};
        syncSelection();
        if (m_visible) {
            detach();
        }
        m_placeholder = Placeholder::opening(m_target->title);
        notify();
        if (bringForward) {
            bringForward();
        }
    }

    void insert(std::unique_ptr<Session> session) {
        const QString key = keyOf(*session);
        if (!m_target || m_target->key != key) {
            // The user has asked for something else meanwhile.
            session->close();
            return;
        }
        for (auto it = m_live.begin(); it != m_live.end();) {
            if (keyOf(**it) == key) {
                if (it->get() == m_visible) {
                    detach();
                    m_placeholder = Placeholder::empty();
                }
                (*it)->close();
                it = m_live.erase(it);
            } else {
                ++it;
            }
        }
        adoptClosures(*session);
        Session* raw = session.get();
        m_live.insert(m_live.begin(), std::move(session));
        display(raw);
    }

    bool reveal(const QString& key, const std::optional<ConnectionSettings>& connection,
                const std::optional<MacNotificationRoute>& route) {
        Session* session = find(key);
        if (!session) {
            return false;
        }
        if (!session->usesConnection(connection)) {
            remove(session);
            return false;
        }
        m_target = Target{key, profileOf(*session), session->agent().sessionId, titleOf(session->agent()),
                          focusIntent};
        syncSelection();
        session->openFromNotification(route);
        display(session);
        if (bringForward) {
            bringForward();
        }
        return true;
    }

    void fail(const QString& key, const QString& message) {
        if (m_target && m_target->key == key) {
            m_placeholder = Placeholder::failed(message);
            notify();
        }
    }

    // Sessions of standalone windows, from the back-most to the front-most.
    void adopt(std::vector<std::unique_ptr<Session>> sessions) {
        Session* last = nullptr;
        for (auto& session : sessions) {
            if (find(keyOf(*session))) {
                session->close();
                continue;
            }
            adoptClosures(*session);
            last = session.get();
            m_live.insert(m_live.begin(), std::move(session));
        }
        if (!last) {
            return;
        }
        m_target =
            Target{keyOf(*last), profileOf(*last), last->agent().sessionId, titleOf(last->agent()), true};
        syncSelection();
        display(last);
    }

    // Hands the visible session back (mode switched to standalone windows) and closes the rest.
    std::unique_ptr<Session> releaseVisible() {
        std::unique_ptr<Session> released;
        if (m_visible) {
            Session* visible = m_visible;
            detach();
            released = take(visible);
            released->onSurfaceChange = nullptr;
            released->mayTakeFocus = [] { return true; };
        }
        closeAll();
        return released;
    }

    void closeSessions(const QUuid& profileID) {
        std::vector<Session*> matching;
        for (const auto& session : m_live) {
            if (profileOf(*session) == profileID) {
                matching.push_back(session.get());
            }
        }
        for (Session* session : matching) {
            remove(session);
        }
        if (m_target && m_target->profileID == profileID) {
            m_target.reset();
            m_placeholder = Placeholder::empty();
            syncSelection();
            notify();
        }
    }

    // The model's active profile changed: nothing shown, the sessions stay live.
    void setActiveProfile(const std::optional<QUuid>& profileID) {
        if (profileID != m_activeProfileID) {
            detach();
            m_target.reset();
            m_placeholder = Placeholder::empty();
        }
        m_activeProfileID = profileID;
        syncSelection();
        notify();
    }

    // Next (+1) or previous (-1) row, without wrapping around.
    void step(int delta) {
        if (m_rows.isEmpty()) {
            return;
        }
        const qsizetype count = m_rows.size();
        qsizetype index = -1;
        if (m_selectedRowID) {
            for (qsizetype i = 0; i < count; ++i) {
                if (m_rows[i].sessionId == *m_selectedRowID) {
                    index = i;
                    break;
                }
            }
        }
        qsizetype next;
        if (index >= 0) {
            next = std::min(count - 1, std::max<qsizetype>(0, index + delta));
            if (next == index) {
                return;
            }
        } else {
            next = delta >= 1 ? 0 : count - 1;
        }
        if (openRow) {
            openRow(m_rows[next]);
        }
    }

    // A row chosen in the sidebar; `byKeyboard` when it was chosen with the arrow keys.
    void choose(const AgentRecord& row, bool byKeyboard) {
        focusIntent = !byKeyboard;
        if (openRow) {
            openRow(row);
        }
        focusIntent = true;
    }

    // The window closed: every live session is closed and nothing is chosen.
    void closeAll() {
        detach();
        for (const auto& session : m_live) {
            session->close();
        }
        m_live.clear();
        m_target.reset();
        m_placeholder = Placeholder::empty();
        syncSelection();
        notify();
    }

    // Whether a session may take the keyboard focus on its own.
    bool allowsFocus(const Session* session) const { return session == m_visible && sidebarAllowsFocus(); }

private:
    Session* find(const QString& key) const {
        for (const auto& session : m_live) {
            if (keyOf(*session) == key) {
                return session.get();
            }
        }
        return nullptr;
    }

    std::unique_ptr<Session> take(Session* session) {
        for (auto it = m_live.begin(); it != m_live.end(); ++it) {
            if (it->get() == session) {
                std::unique_ptr<Session> taken = std::move(*it);
                m_live.erase(it);
                return taken;
            }
        }
        return nullptr;
    }

    void detach() {
        if (m_visible && showInDetail) {
            showInDetail(nullptr);
        }
        m_visible = nullptr;
    }

    void remove(Session* session) {
        if (session == m_visible) {
            detach();
            m_placeholder = Placeholder::empty();
        }
        session->close();
        take(session);
        notify();
    }

    void display(Session* session) {
        const bool focus = m_target && m_target->key == keyOf(*session) ? m_target->focus : true;
        if (auto owned = take(session)) {
            m_live.insert(m_live.begin(), std::move(owned));
        }
        if (m_visible != session) {
            m_visible = session;
            if (showInDetail) {
                showInDetail(session);
            }
        }
        m_placeholder.reset();
        session->activate(focus);
        notify();
        evict();
    }

    void evict() {
        std::vector<std::unique_ptr<Session>> kept;
        std::vector<std::unique_ptr<Session>> evicted;
        for (auto& session : m_live) {
            if (int(kept.size()) < liveSessionLimit || session.get() == m_visible ||
                session->holdsUnconfirmedSend()) {
                kept.push_back(std::move(session));
            } else {
                evicted.push_back(std::move(session));
            }
        }
        m_live = std::move(kept);
        for (const auto& session : evicted) {
            session->close();
        }
    }

    void adoptClosures(Session& session) {
        session.onSurfaceChange = nullptr;
        Session* raw = &session;
        // The state outlives none of its sessions' callbacks: a session is closed and dropped
        // before the state is, and a released session gets its own callback back.
        session.mayTakeFocus = [this, raw] { return allowsFocus(raw); };
    }

    void syncSelection() {
        std::optional<QString> wanted;
        if (m_target && m_target->profileID == m_activeProfileID) {
            wanted = m_target->sessionID;
        }
        m_selectedRowID = wanted;
    }

    void notify() {
        if (changed) {
            changed();
        }
    }

    std::vector<std::unique_ptr<Session>> m_live;
    Session* m_visible = nullptr;
    std::optional<Target> m_target;
    std::optional<Placeholder> m_placeholder = Placeholder::empty();
    std::optional<QString> m_selectedRowID;
    std::optional<QUuid> m_activeProfileID;
    QList<AgentRecord> m_rows;
};

} // namespace vl
