#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace vl {

class ActivityIndicator;

// The overlay laid over a session's terminal while it waits for its first screen or after the
// connection failed: an icon, a title, a wrapping detail, a spinner and a retry button. The
// session sets the parts directly for each state it shows.
class TerminalStatusView : public QWidget {
    Q_OBJECT

public:
    explicit TerminalStatusView(QWidget* parent = nullptr);

    QLabel* title = nullptr;
    QLabel* detail = nullptr;
    QLabel* icon = nullptr;
    ActivityIndicator* spinner = nullptr;
    QPushButton* retry = nullptr;
    std::function<void()> onRetry;

    // Shows the named symbol in the secondary text colour (empty: no image).
    void setIcon(const QString& symbol);
    QString iconName() const { return m_iconName; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* m_stack = nullptr;
    QString m_iconName;
};

} // namespace vl
