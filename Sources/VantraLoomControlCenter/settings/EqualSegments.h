#pragma once

#include <QStringList>
#include <QWidget>

#include <functional>

class QButtonGroup;
class QAbstractButton;

namespace vl {

// A row of equally wide checkable segments with one tooltip each. Only a click writes the
// selection through `onChange`; setting the selection from code sends nothing.
class EqualSegments : public QWidget {
    Q_OBJECT
public:
    EqualSegments(const QStringList& labels, const QStringList& tooltips, QWidget* parent = nullptr);

    // Called with the clicked segment's index.
    std::function<void(int)> onChange;

    // The selected segment, -1 while none is.
    int selection() const;
    void setSelection(int index);
    QAbstractButton* segment(int index) const;
    int count() const;

private:
    QButtonGroup* m_group;
};

} // namespace vl
