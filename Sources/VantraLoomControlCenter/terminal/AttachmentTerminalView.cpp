#include "terminal/AttachmentTerminalView.h"

#include "platform/terminal/TerminalEngine.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QRegularExpression>
#include <QWheelEvent>

#include <cmath>

namespace vl {

AttachmentTerminalView::AttachmentTerminalView(QWidget* parent) : TerminalView(parent) {}

// ---- remote history

bool AttachmentTerminalView::handleRemoteScroll(QWheelEvent* event) {
    const bool precise = !event->pixelDelta().isNull();
    // A notch of the wheel scrolls as many lines as the desktop says a notch is worth.
    const double delta = precise ? event->pixelDelta().y()
                                 : event->angleDelta().y() / 120.0 * QApplication::wheelScrollLines();
    return handleRemoteScroll(delta, precise, event->phase() == Qt::ScrollBegin, event->modifiers(),
                              std::abs(event->angleDelta().y()) / 120.0);
}

void AttachmentTerminalView::forgetWheelNotch() {
    m_notchDirection = 0;
    m_notchLines = 0;
    m_notchSent = 0;
    m_notchTurned = 0;
}

bool AttachmentTerminalView::handleRemoteScroll(double delta, bool precise, bool beginsGesture,
                                                Qt::KeyboardModifiers modifiers, double notches) {
    if (!remoteScroll) {
        return false;
    }
    if (allowMouseReporting() && mouseMode() != TerminalEngine::MouseMode::Off &&
        !(modifiers & Qt::ShiftModifier)) {
        // The program tracks the mouse: the wheel is its.
        scrollRemainder = 0;
        forgetWheelNotch();
        return false;
    }
    if (delta == 0) {
        return false;
    }
    if (beginsGesture) {
        scrollRemainder = 0;
    }
    int lines;
    if (precise) {
        scrollRemainder += delta;
        const double lineHeight = std::max(1.0, fontLineHeight());
        lines = int(std::trunc(scrollRemainder / lineHeight));
        scrollRemainder -= lines * lineHeight;
        if (lines == 0) {
            return true;
        }
        lines = std::clamp(lines, -100, 100);
    } else {
        scrollRemainder = 0;
        const int direction = delta > 0 ? 1 : -1;
        if (direction != m_notchDirection) {
            forgetWheelNotch();
            m_notchDirection = direction;
        }
        m_notchLines += delta;
        m_notchTurned += notches;
        int target;
        if (m_notchTurned >= 1.0 - 1e-9) {
            // The notch is complete: as a whole it moves its lines to the nearest integer (halves
            // away from zero), and at least one.
            target = int(std::clamp(std::round(m_notchLines), -1e6, 1e6));
            if (target == 0) {
                target = direction;
            }
            lines = target - m_notchSent;
            forgetWheelNotch();
        } else {
            // Part of a notch: whole lines as soon as they are worth it.
            target = int(std::trunc(m_notchLines));
            lines = target - m_notchSent;
            m_notchSent = target;
        }
        if (lines == 0) {
            return true;
        }
        lines = std::clamp(lines, -100, 100);
    }
    remoteScroll(lines);
    return true;
}

// ---- Enter and attachment references

bool AttachmentTerminalView::isEnter(const QByteArray& bytes) {
    if (bytes == "\r") {
        return true;
    }
    if (bytes.size() > 31) {
        return false;
    }
    // Enter or keypad Enter in the keyboard protocol, pressed or repeated, with no modifier but
    // Caps Lock or Num Lock.
    static const QRegularExpression keyboardProtocolEnter(
        QStringLiteral("^\\x1b\\[(?:13|57414)(?:;(?:1|65|129|193)(?::[12])?)?u$"));
    return keyboardProtocolEnter.match(QString::fromUtf8(bytes)).hasMatch();
}

bool AttachmentTerminalView::consumeAttachmentSubmit(const QByteArray& bytes) {
    if (!isEnter(bytes) || hasMarkedText()) {
        return false;
    }
    return submitPendingAttachments && submitPendingAttachments(bytes);
}

bool AttachmentTerminalView::insertAttachmentReferences(const QString& text,
                                                        const std::optional<QByteArray>& returnSequence) {
    // The references and the caption are a paste like any other: the caption is the user's
    // text and may hold whatever was pasted into it.
    QByteArray bytes = TerminalEngine::pasteBytes(text, bracketedPasteMode());
    if (returnSequence) {
        bytes += *returnSequence;
    }
    if (writeAttachmentInput) {
        return writeAttachmentInput(bytes);
    }
    sendToDelegate(bytes);
    return true;
}

QByteArray AttachmentTerminalView::compatibleHerdrInput(const QByteArray& bytes) {
    if (bytes.size() == 3 && bytes.at(0) == '\x1b' && bytes.at(1) == 'O' && bytes.at(2) >= 'A' &&
        bytes.at(2) <= 'D') {
        return QByteArray("\x1b[") + bytes.at(2);
    }
    return bytes;
}

void AttachmentTerminalView::send(const QByteArray& bytes) {
    if (consumeAttachmentSubmit(bytes)) {
        return;
    }
    TerminalView::send(bytes);
}

void AttachmentTerminalView::sendToProcess(const QByteArray& bytes) {
    if (consumeAttachmentSubmit(bytes)) {
        return;
    }
    TerminalView::sendToProcess(bytes);
}

// ---- pasting images

bool AttachmentTerminalView::pasteImages(const QMimeData* pasteboard) {
    if (!pasteboard) {
        return false;
    }
    QList<TerminalImageSource> files;
    for (const QUrl& url : pasteboard->urls()) {
        // Only local files whose type can be read and is an image.
        if (!url.isLocalFile()) {
            continue;
        }
        const QFileInfo info(url.toLocalFile());
        if (info.exists() && info.isReadable() && TerminalImageSource::isImageFile(url)) {
            files.append(TerminalImageSource::file(url));
        }
    }
    if (!files.isEmpty()) {
        if (receiveImages) {
            receiveImages(files);
        }
        return true;
    }
    QByteArray data;
    if (pasteboard->hasFormat(QStringLiteral("image/png"))) {
        data = pasteboard->data(QStringLiteral("image/png"));
    } else if (pasteboard->hasFormat(QStringLiteral("image/tiff"))) {
        data = pasteboard->data(QStringLiteral("image/tiff"));
    } else if (pasteboard->hasImage()) {
        // An image offered only in another form (or put on the clipboard by this process):
        // handed on as PNG, as other desktops offer it.
        const QImage image = qvariant_cast<QImage>(pasteboard->imageData());
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "png");
    }
    if (data.isEmpty()) {
        return false;
    }
    if (receiveImages) {
        receiveImages({TerminalImageSource::clipboard(data)});
    }
    return true;
}

void AttachmentTerminalView::paste() {
    if (!pasteImages(QApplication::clipboard()->mimeData())) {
        TerminalView::paste();
    }
}

// ---- links and local output

void AttachmentTerminalView::requestOpenLink(const QString& link) {
    if (openTerminalLink) {
        openTerminalLink(link);
    }
}

void AttachmentTerminalView::processOutput(const QByteArray& bytes) {
    TerminalView::processOutput(bytes);
    if (!bytes.isEmpty() && receivedLocalOutput) {
        receivedLocalOutput();
    }
}

} // namespace vl
