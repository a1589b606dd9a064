#pragma once

#include "terminal/TerminalImageSource.h"

#include <QList>
#include <QPlainTextEdit>

#include <functional>

class QMimeData;

namespace vl {

// The message input of the chat and the caption input of a session's attachment bar: plain text
// that sends on Return, takes Shift+Return or Alt+Return for a new line, leaves Return alone while
// an input method composes, and turns pasted or dropped images and files into attachment sources
// instead of text. Everything beyond a plain text view goes through the three callbacks.
class MacChatTextView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit MacChatTextView(QWidget* parent = nullptr);

    // Told when Return, keypad Enter or Ctrl+Return asks to send; nothing is inserted, also
    // when unset.
    std::function<void()> onSend;
    // Told after an input-method composition has ended.
    std::function<void()> onCompositionEnd;
    // Receives the sources of a paste or drop that carries images or files.
    std::function<void(const QList<TerminalImageSource>&)> onImages;

    // An input method is composing: there is preedit text.
    bool hasMarkedText() const { return m_marked; }

    // The text as typed. toPlainText() would turn a no-break space into a space; paragraph and
    // line separators become line feeds.
    QString text() const;
    // Replaces the text and puts the insertion point at its end.
    void setText(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    bool m_marked = false;
};

} // namespace vl
