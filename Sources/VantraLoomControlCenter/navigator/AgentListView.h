#pragma once

#include "app/AgentRecord.h"

#include <QListView>

namespace vl {

class AgentListModel;

// The main window's agent rows over an AgentListModel. Each row shows the status dot, the agent's
// name with its status in the status colour, the summary in at most two lines, a divider, and a
// copy button on the right. Rows are painted, not built: only the rows in view cost anything, and
// a refreshed list keeps its scroll position, selection, focus and hover.
//
// A click on the row (or Return on the current row) asks to open the agent; a click on the copy
// button (or the copy key on the current row) puts its session id on the clipboard. Text that
// does not fit ends in "…" and shows whole in its tooltip.
class AgentListView : public QListView {
    Q_OBJECT
public:
    // Where the parts of one row are drawn, in view coordinates.
    struct RowGeometry {
        QRect dot;
        QRect name;
        QRect badge;
        QRect summary;
        QRect copy;
        QRect open;
    };

    explicit AgentListView(AgentListModel* model, QWidget* parent = nullptr);

    RowGeometry rowGeometry(int row) const;
    // The texts as drawn, after elision.
    QString shownName(int row) const;
    QStringList shownSummary(int row) const;

    // Name 13, status 9 bold, summary 11 (pixels).
    static QFont nameFont(const QFont& base);
    static QFont badgeFont(const QFont& base);
    static QFont summaryFont(const QFont& base);
    // Orange for attention, green for work, otherwise the secondary colour at 55 %.
    static QColor statusColor(const QString& status, const QPalette& palette);

signals:
    void openRequested(const vl::AgentRecord& agent);
    void copyRequested(const QString& sessionId);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    class Delegate;
    friend class Delegate;

    AgentListModel* m_model;
    Delegate* m_delegate;
    QPoint m_hover{-1, -1};
    QPersistentModelIndex m_pressed;
    bool m_pressedOnCopy = false;
};

} // namespace vl
