#include "chat/MacChatTextView.h"

#include "chat/MacChatAttachmentReader.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace vl {

MacChatTextView::MacChatTextView(QWidget* parent) : QPlainTextEdit(parent) {
    setAcceptDrops(true);
}

QString MacChatTextView::text() const {
    QString raw = document()->toRawText();
    raw.replace(QChar::ParagraphSeparator, u'\n').replace(QChar::LineSeparator, u'\n');
    return raw;
}

void MacChatTextView::setText(const QString& text) {
    setPlainText(text);
    QTextCursor cursor = textCursor();
    cursor.movePosition(QTextCursor::End);
    setTextCursor(cursor);
}

void MacChatTextView::keyPressEvent(QKeyEvent* event) {
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!isReturn) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    // The input method owns Return while it composes (it commits the composition); a Return
    // that reaches the view then neither sends nor breaks the line under the preedit.
    if (m_marked) {
        event->accept();
        return;
    }
    // Ctrl stands for the other platform's Command key here, which sends.
    if (event->modifiers() & (Qt::ShiftModifier | Qt::AltModifier)) {
        // A line feed, not the line separator Qt inserts for Shift+Return.
        insertPlainText(QStringLiteral("\n"));
        event->accept();
        return;
    }
    event->accept();
    if (onSend) {
        onSend();
    }
}

void MacChatTextView::inputMethodEvent(QInputMethodEvent* event) {
    const bool wasMarked = m_marked;
    QPlainTextEdit::inputMethodEvent(event);
    m_marked = !event->preeditString().isEmpty();
    if (wasMarked && !m_marked && onCompositionEnd) {
        onCompositionEnd();
    }
}

bool MacChatTextView::canInsertFromMimeData(const QMimeData* source) const {
    if (!MacChatAttachmentReader::sources(source).isEmpty()) {
        return !isReadOnly() && onImages != nullptr;
    }
    return QPlainTextEdit::canInsertFromMimeData(source);
}

void MacChatTextView::insertFromMimeData(const QMimeData* source) {
    const QList<TerminalImageSource> sources = MacChatAttachmentReader::sources(source);
    if (sources.isEmpty()) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    if (onImages) {
        onImages(sources);
    }
}

} // namespace vl
