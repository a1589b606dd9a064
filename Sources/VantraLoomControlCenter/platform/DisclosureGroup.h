#pragma once

#include <QString>
#include <QWidget>

class QToolButton;
class QVBoxLayout;

namespace vl {

// A titled group whose content folds away: a header button with a disclosure arrow and the title,
// and below it, while expanded, the content. The owner decides the state; a click on the header
// toggles it and reports the new state.
class DisclosureGroup : public QWidget {
    Q_OBJECT
public:
    explicit DisclosureGroup(const QString& title, QWidget* parent = nullptr);

    const QString& title() const { return m_title; }
    void setTitle(const QString& title);
    bool isExpanded() const { return m_expanded; }
    // Shows or hides the content; reports nothing.
    void setExpanded(bool expanded);

    // The header button (what the user clicks) and the layout the content goes into.
    QToolButton* header() const { return m_header; }
    QVBoxLayout* contentLayout() const { return m_contentLayout; }
    QWidget* content() const { return m_content; }

signals:
    // After the user opened or closed the group.
    void toggled(bool expanded);

private:
    QString m_title;
    QToolButton* m_header;
    QWidget* m_content;
    QVBoxLayout* m_contentLayout;
    bool m_expanded = true;
};

} // namespace vl
