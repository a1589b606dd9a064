#pragma once

#include "infrastructure/SettingsPageContainer.h"
#include "settings/ConnectionsPage.h"

#include <QList>
#include <QMap>

#include <QWidget>

#include <functional>

class QAbstractButton;
class QButtonGroup;

namespace vl {

class ControlCenterModel;
class SettingsPageHost;

// The whole content of the settings window: a row of seven category segments over the page host,
// which keeps each page's widget (and what was typed into it) while the user switches.
class ConnectionSettingsView : public QWidget {
    Q_OBJECT
public:
    struct Category {
        int tag;
        QString title;
    };
    // The segments in their order; the tag is what `category` holds and the page host receives.
    static QList<Category> categories();

    // Page builders of the other categories by tag; tests replace them. Unset entries get the
    // application's own pages.
    using PageFactory = std::function<QWidget*()>;

    explicit ConnectionSettingsView(ControlCenterModel& model, ConnectionsPage::Options options = {},
                                    QMap<int, PageFactory> pages = {}, QWidget* parent = nullptr);

    // The settings window: title "设置", object name "connection-settings", 710 × 610.
    static QWidget* makeWindow(ControlCenterModel& model, ConnectionsPage::Options options = {});

    int category() const { return m_category; }
    void setCategory(int tag);

    // The segment of a tag.
    QAbstractButton* segment(int tag) const;
    QList<QAbstractButton*> segments() const;
    SettingsPageHost* host() const { return m_host; }
    // The connections page, its wrapper and the loading notice.
    ConnectionsPage* connectionsPage() const;
    QWidget* loadingNotice() const;
    // The page built for a tag, nullptr before it was first shown.
    QWidget* page(int tag) const;

private:
    SettingsPageContent settingsPage(int tag);
    QWidget* makeConnectionsWrapper();

    ControlCenterModel& m_model;
    ConnectionsPage::Options m_options;
    QMap<int, PageFactory> m_pages;
    int m_category = 0;
    QButtonGroup* m_group;
    SettingsPageHost* m_host;
};

} // namespace vl
