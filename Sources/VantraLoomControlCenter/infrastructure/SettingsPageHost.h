#pragma once

#include "infrastructure/SettingsPageContainer.h"

#include <QWidget>

#include <functional>

namespace vl {

// What the settings window places under its category picker: the index of the page to show and
// a builder of pages. Every change of either runs the builder for the selection and hands the
// result to its SettingsPageContainer.
class SettingsPageHost : public QWidget {
    Q_OBJECT
public:
    using Builder = std::function<SettingsPageContent(int index)>;

    explicit SettingsPageHost(Builder content, int selection = 0, QWidget* parent = nullptr);

    int selection() const { return m_selection; }
    void setSelection(int selection);
    void setContent(Builder content);

    SettingsPageContainer* container() const { return m_container; }

private:
    void rebuild();

    int m_selection;
    Builder m_content;
    SettingsPageContainer* m_container;
};

} // namespace vl
