#include "terminal/TerminalAttachmentComposer.h"

#include "chat/MacChatTextView.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace vl {

TerminalAttachmentComposer::TerminalAttachmentComposer(QWidget* parent) : QWidget(parent) {
    m_input = new MacChatTextView(this);
    m_placeholder = new QLabel(QStringLiteral("添加说明… 上传时也可输入"), m_input->viewport());
    m_placeholder->setTextFormat(Qt::PlainText);
    m_placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);

    QFont font = m_input->font();
    font.setPointSizeF(13);
    m_input->setFont(font);
    m_placeholder->setFont(font);
    m_input->setFrameShape(QFrame::NoFrame);
    m_input->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_input->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_input->setAccessibleName(QStringLiteral("图片说明，上传时也可输入"));
    m_input->document()->setDocumentMargin(7);
    QPalette palette = m_input->palette();
    const QColor text = QColor::fromRgbF(0.88f, 0.88f, 0.88f);
    palette.setColor(QPalette::Base, QColor::fromRgbF(0.13f, 0.13f, 0.13f));
    palette.setColor(QPalette::Window, QColor::fromRgbF(0.13f, 0.13f, 0.13f));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::WindowText, QColor::fromRgbF(1, 1, 1, 0.35f));
    m_input->setPalette(palette);
    m_input->setAutoFillBackground(true);
    QPalette hint = m_placeholder->palette();
    hint.setColor(QPalette::WindowText, QColor::fromRgbF(1, 1, 1, 0.35f));
    m_placeholder->setPalette(hint);
    m_placeholder->move(8, 7);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 0, 12, 8);
    layout->addWidget(m_input);

    QPointer<TerminalAttachmentComposer> weak(this);
    connect(m_input, &QPlainTextEdit::textChanged, this, &TerminalAttachmentComposer::textDidChange);
    m_input->onCompositionEnd = [weak] {
        if (weak && weak->onChange) {
            weak->onChange();
        }
    };
    updatePlaceholder();
}

void TerminalAttachmentComposer::textDidChange() {
    updatePlaceholder();
    if (onChange) {
        onChange();
    }
}

void TerminalAttachmentComposer::sync(const QString& text) {
    if (text != m_input->text() && !m_input->hasMarkedText()) {
        const QSignalBlocker blocker(m_input);
        m_input->setText(text);
    }
    updatePlaceholder();
}

void TerminalAttachmentComposer::updatePlaceholder() {
    m_placeholder->setVisible(m_input->text().isEmpty());
}

} // namespace vl
