#pragma once

#include <QMap>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace vl {

// A page as a builder gives it: the kind of page and how to make its widget. The widget is made
// only when the container has no page of that kind at that index; a page of the same kind keeps
// its existing widget and with it what the user sees and typed (an export's result, a half-filled
// field), as a re-rendered view of the same type would.
struct SettingsPageContent {
    QString kind;
    std::function<QWidget*()> make;
};

// Keeps one hosting view per settings page for as long as it lives, creates a page's hosting
// view the first time that page is shown, and switches pages by hiding one hosting view and
// showing another. Page indices run from 0 to 6. Main thread only.
class SettingsPageContainer : public QWidget {
    Q_OBJECT
public:
    static constexpr int pageCount = 7;

    explicit SettingsPageContainer(QWidget* parent = nullptr);

    using QWidget::show;
    void show(int index, const SettingsPageContent& content);

    const std::optional<int>& selected() const { return m_selected; }
    // The hosting view of a page (nullptr before its first show) and the page widget it holds.
    QWidget* hostingView(int index) const { return m_pages.value(index); }
    QWidget* page(int index) const;
    int pageCountCreated() const { return static_cast<int>(m_pages.size()); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QMap<int, QWidget*> m_pages; // children of the container; an entry is never removed
    std::optional<int> m_selected;
};

} // namespace vl
