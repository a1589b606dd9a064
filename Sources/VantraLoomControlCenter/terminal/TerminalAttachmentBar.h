#pragma once

#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;

namespace vl {

class ActivityIndicator;
class TerminalAttachments;

// The strip above a session's terminal while attachments are gathered: one tile per attachment
// (thumbnail, status, retry and remove), the queue's error line and a send column. It holds no
// state of its own and is rebuilt from the queue whenever the queue changes.
class TerminalAttachmentBar : public QWidget {
    Q_OBJECT

public:
    TerminalAttachmentBar(TerminalAttachments* attachments, std::function<void()> send,
                          std::function<void()> focusTerminal, QWidget* parent = nullptr);

    // The status text of a tile for each state.
    static QString statusText(const TerminalAttachments& attachments, int index);

    QPushButton* sendButton() const { return m_send; }
    QPushButton* cancelButton() const { return m_cancel; }
    QLabel* errorLabel() const { return m_error; }
    QWidget* sendColumn() const { return m_sendColumn; }
    // The tiles, in queue order.
    QList<QWidget*> tiles() const { return m_tiles; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();

    TerminalAttachments* m_attachments;
    std::function<void()> m_sendAction;
    std::function<void()> m_focusTerminal;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_tileHost = nullptr;
    QHBoxLayout* m_tileLayout = nullptr;
    QList<QWidget*> m_tiles;
    QLabel* m_error = nullptr;
    QWidget* m_sendColumn = nullptr;
    QPushButton* m_send = nullptr;
    ActivityIndicator* m_sendSpinner = nullptr;
    QPushButton* m_cancel = nullptr;
};

} // namespace vl
