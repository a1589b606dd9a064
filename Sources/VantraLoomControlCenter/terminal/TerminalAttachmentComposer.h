#pragma once

#include <QWidget>

#include <functional>

class QLabel;

namespace vl {

class MacChatTextView;

// The caption typed with a session's attachments: the chat's composer text view on a dark field,
// with a hint while it is empty. The owner keeps the caption and the queue's draft in step.
class TerminalAttachmentComposer : public QWidget {
    Q_OBJECT

public:
    explicit TerminalAttachmentComposer(QWidget* parent = nullptr);

    MacChatTextView* input() const { return m_input; }
    QLabel* placeholder() const { return m_placeholder; }
    // Called when the caption changed or an input-method composition ended.
    std::function<void()> onChange;

    // Shows the owner's text, unless an input method is composing; the hint follows the text.
    void sync(const QString& text);

private:
    void textDidChange();
    void updatePlaceholder();

    MacChatTextView* m_input = nullptr;
    QLabel* m_placeholder = nullptr;
};

} // namespace vl
