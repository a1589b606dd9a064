#pragma once

#include <QWidget>

namespace vl {

class EqualSegments;
class UserDefaults;

// Chooses whether sessions open in windows of their own or in the session navigator. The stored
// "session.windowMode" is its only state: an unknown value shows standalone and stays as it is
// until the user picks a segment, and a change made elsewhere moves the selection.
class SessionWindowModePicker : public QWidget {
    Q_OBJECT
public:
    explicit SessionWindowModePicker(UserDefaults& defaults, QWidget* parent = nullptr);

    // The note every segment's tooltip ends with.
    static QString switchingNote();

    EqualSegments* segments() const { return m_segments; }

private:
    // The index of the stored mode, 0 for anything that names none.
    int storedIndex() const;

    UserDefaults& m_defaults;
    EqualSegments* m_segments;
};

} // namespace vl
