#pragma once

#include <QTreeView>

namespace vl {

class SessionSidebarModel;

// The navigator's session list over a SessionSidebarModel: group headers (folder or terminal
// symbol, the title cut in the middle to the list's width, and the attention badge or the working
// dot) with the rows of their agents under them (status dot, title, and the second line, which
// is tertiary while the window is inactive). Rows are painted, not built, so a refresh costs
// only the rows that changed and the list keeps its scroll position, selection and hover.
class SessionSidebarList : public QTreeView {
    Q_OBJECT
public:
    // Where the parts of a header or a row are drawn, in viewport coordinates.
    struct Geometry {
        QRect icon;   // header: the symbol; row: the status dot
        QRect title;  // the title as drawn
        QRect detail; // row: the second line
        QRect badge;  // header: the attention badge, or the working dot
        QString shownTitle;
        QString shownDetail;
        bool titleElided = false;
        bool detailElided = false;
    };

    explicit SessionSidebarList(SessionSidebarModel* model, QWidget* parent = nullptr);

    SessionSidebarModel* sidebarModel() const { return m_model; }
    Geometry geometry(const QModelIndex& index) const;

    static QFont titleFont();
    static QFont detailFont();
    static QFont headerFont();
    static QFont badgeFont();
    static constexpr int rowHeight = 38;

protected:
    // The second lines change tone with the window's activation.
    void changeEvent(QEvent* event) override;

private:
    class Delegate;
    friend class Delegate;

    Geometry layout(const QRect& rect, const QModelIndex& index) const;
    void expandNewGroups(const QModelIndex& parent, int first, int last);

    SessionSidebarModel* m_model;
};

} // namespace vl
