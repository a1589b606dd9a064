#pragma once

#include "Shared/profile/ConnectionSettings.h"
#include "Shared/records/RelayTopology.h"

#include <QList>
#include <QPointF>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vl {

class ControlCenterModel;

// Where the diagram puts its cards and lines for one width, one topology and one expansion state.
// Kept apart from the widget so the geometry can be checked without painting.
struct RelayTopologyLayout {
    static constexpr double rowPitch = 74;
    static constexpr double cardHeight = 62;
    static constexpr double minimumColumnWidth = 88;
    static constexpr double sideMargins = 52;
    // The least width the drawing area takes: three columns with a small gap between them.
    static constexpr double minimumWidth = 3 * minimumColumnWidth + 2 * 8;
    static constexpr int collapsedRows = 6;
    static constexpr int expandedRows = 128;
    // A column with this many nodes offers the expand control.
    static constexpr int expandThreshold = 7;

    struct Card {
        int node; // index into topology.nodes
        QPointF center;
    };
    struct Line {
        int node;
        QPointF start;
        QPointF control1;
        QPointF control2;
        QPointF end;
        bool path;
    };

    double width = 0;
    double height = 0;
    double columnWidth = 0;
    std::optional<Card> relay;
    QList<Card> clients;
    QList<Card> hosts;
    QList<Line> lines; // displayed clients first, then displayed Hosts

    static double diagramHeight(const RelayTopology& topology, bool expanded);
    static RelayTopologyLayout make(const RelayTopology& topology, const std::optional<QString>& localHostID,
                                    double width, bool expanded);

    // This computer's own node: the connection's own client, or the Host registered under
    // `localHostID`.
    static bool isLocal(const RelayTopology& topology, const RelayTopology::Node& node,
                        const std::optional<QString>& localHostID);
    // On the path from this computer through the relay to the selected Host. A Host without a
    // host id is never the selected one, even when no Host is selected.
    static bool isPath(const RelayTopology& topology, const RelayTopology::Node& node,
                       const std::optional<QString>& localHostID);
    static bool isSelected(const RelayTopology& topology, const RelayTopology::Node& node);
    static bool hasExpandControl(const RelayTopology& topology);
};

// The diagram of one relay: clients on the left, the relay in the middle, Hosts on the right, a
// curve from every card to the relay, this computer's node and the path to the selected Host
// emphasised. A card that carries a host id is a flat button calling `onSelectHost` when one is
// given.
class RelayTopologyView : public QWidget {
    Q_OBJECT
public:
    RelayTopologyView(RelayTopology topology, std::optional<QString> localHostID,
                      std::function<void(const QString& hostID)> onSelectHost, QWidget* parent = nullptr);

    const RelayTopology& topology() const { return m_topology; }
    bool expanded() const { return m_expanded; }
    void setExpanded(bool expanded);

    // The drawing area, its current geometry, and the controls below it.
    QWidget* diagram() const;
    RelayTopologyLayout currentLayout() const;
    QPushButton* expandButton() const { return m_expand; }
    // The card widgets in the order of topology.nodes' displayed rows (relay, clients, Hosts).
    QList<QWidget*> cards() const;

signals:
    // The rows shown changed, and with them the height the view asks for.
    void expandedChanged(bool expanded);

private:
    class Diagram;
    void rebuildCards();

    RelayTopology m_topology;
    std::optional<QString> m_localHostID;
    std::function<void(const QString&)> m_onSelectHost;
    bool m_expanded = false;
    Diagram* m_diagram;
    QPushButton* m_expand;
};

// The active connection's topology section: the diagram while a topology is known, else what the
// connection is waiting for, and below it the last refused click in red.
class ConnectionTopologyView : public QWidget {
    Q_OBJECT
public:
    // What the section reads and calls; the model constructor fills it from the model.
    struct Source {
        std::function<std::optional<RelayTopology>()> topology;
        std::function<std::optional<ConnectionSettings>()> activeProfile;
        std::function<QString()> status;
        // Saves and selects a profile for the Host; throws when the model refuses it.
        std::function<void(const QString& hostID, const ConnectionSettings& base,
                           const std::optional<RelayTopology>& topology)>
            connectHost;
    };

    explicit ConnectionTopologyView(ControlCenterModel& model, QWidget* parent = nullptr);
    explicit ConnectionTopologyView(Source source, QWidget* parent = nullptr);

    enum class State { diagram, notConnected, waiting };
    State state() const { return m_state; }
    const std::optional<QString>& error() const { return m_error; }
    RelayTopologyView* diagramView() const { return m_view; }

    // Reads the source again and shows what it holds now.
    void refresh();
    // What a click on a Host card does.
    void selectHost(const QString& hostID);

private:
    void fitScrollArea();

    Source m_source;
    State m_state = State::notConnected;
    std::optional<QString> m_error;
    QScrollArea* m_scroll;
    RelayTopologyView* m_view = nullptr;
    QWidget* m_placeholder;
    QLabel* m_placeholderIcon;
    QLabel* m_placeholderTitle;
    QLabel* m_placeholderText;
    QLabel* m_errorLabel;
};

} // namespace vl
