#pragma once

#include "platform/terminal/TerminalView.h"
#include "terminal/TerminalImageSource.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QMimeData;
class QWheelEvent;

namespace vl {

// The terminal view of a session. It adds what sessions need: wheel movement turned into whole
// lines of remote history, links opened through the session, Enter taken to send waiting
// attachments, attachment references typed into the program, images pasted as attachments, the
// cursor-key rewrite of Herdr's compatible mode, and a notice whenever a local child wrote.
//
// The view knows nothing of connections: it reaches its session only through the hooks below,
// which the session sets right after creating the view (holding itself weakly). Every hook is
// optional and called on the main thread.
class AttachmentTerminalView : public TerminalView {
    Q_OBJECT

public:
    explicit AttachmentTerminalView(QWidget* parent = nullptr);

    // Scroll the remote history by that many lines (positive: the wheel's positive direction).
    std::function<void(int lines)> remoteScroll;
    // The part of a precise scroll movement not yet worth a whole line.
    double scrollRemainder = 0;
    // Open a link the user clicked.
    std::function<void(const QString& link)> openTerminalLink;
    // Take pasted images as attachments.
    std::function<void(const QList<TerminalImageSource>& sources)> receiveImages;
    // Output of a local child was shown.
    std::function<void()> receivedLocalOutput;
    // True: the session takes this Enter to send its waiting attachments; the key is not sent.
    std::function<bool(const QByteArray& enter)> submitPendingAttachments;
    // Writes bytes to the session's input; answers whether they were written.
    std::function<bool(const QByteArray& bytes)> writeAttachmentInput;

    // A wheel event as remote history scrolling. True: taken (the caller drops the event);
    // false: the terminal handles it as usual.
    bool handleRemoteScroll(QWheelEvent* event);
    // The same for a vertical delta: lines for a mouse wheel, pixels when precise (a touchpad).
    // `notches` is how much of a wheel notch the event is: a high-resolution wheel reports one notch
    // as several small events, whose lines add up, and the one-line minimum applies to the notch.
    bool handleRemoteScroll(double delta, bool precise, bool beginsGesture, Qt::KeyboardModifiers modifiers,
                            double notches = 1.0);

    // True when the bytes are an Enter, no text is being composed, and submitPendingAttachments
    // took them.
    bool consumeAttachmentSubmit(const QByteArray& bytes);
    // Types the text as a paste (made safe, between bracketed-paste markers when the program
    // asked for them) and then the return sequence.
    bool insertAttachmentReferences(const QString& text, const std::optional<QByteArray>& returnSequence);
    // True when the clipboard held images (which then went to receiveImages) and must therefore
    // not be pasted as text.
    bool pasteImages(const QMimeData* pasteboard);

    // The keyboard-protocol or plain forms of Enter.
    static bool isEnter(const QByteArray& bytes);
    // Application-mode cursor keys (ESC O A-D) as normal-mode ones (ESC [ A-D); all else unchanged.
    static QByteArray compatibleHerdrInput(const QByteArray& bytes);

    void send(const QByteArray& bytes) override;
    void sendToProcess(const QByteArray& bytes) override;
    void paste() override;
    void requestOpenLink(const QString& link) override;

protected:
    void processOutput(const QByteArray& bytes) override;

private:
    void forgetWheelNotch();

    // The wheel notch in progress: its direction, its lines so far (fractional), the whole lines
    // already sent for it, and how much of the notch has turned.
    int m_notchDirection = 0;
    double m_notchLines = 0;
    int m_notchSent = 0;
    double m_notchTurned = 0;
};

} // namespace vl
