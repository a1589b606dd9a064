#pragma once

#include "terminal/TerminalAttachments.h"

#include <QFrame>
#include <QPointer>
#include <QSize>
#include <QUuid>

#include <functional>

class QLabel;
class QToolButton;

namespace vl {

class ActivityIndicator;

// The tile of one queued attachment in the chat's strip: preview, a status line, remove and retry
// buttons, a spinner while it is prepared or uploaded, and a click-to-enlarge popup.
class MacChatThumbnail : public QFrame {
    Q_OBJECT
public:
    MacChatThumbnail(const TerminalAttachments::Item& item, std::function<void(const QUuid&)> remove,
                     std::function<void(const QUuid&)> retry, QWidget* parent = nullptr);

    const QUuid& id() const { return m_id; }

    // Shows the item's current image and state.
    void apply(const TerminalAttachments::Item& item);
    // Opens the enlarged preview, or closes it when open.
    void togglePreview();

    // The size of the enlarged preview of an image of `image` pixels: its longer side at most 320,
    // never smaller than 80 by 80.
    static QSize popoverSize(const QSize& image);

    // What the tile shows, for tests and accessibility.
    QString badgeText() const;
    QString stateText() const { return m_stateText; }
    bool isRetryVisible() const;
    bool isSpinning() const;
    QWidget* popover() const { return m_popover; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyBorder();

    QUuid m_id;
    QLabel* m_preview;
    QLabel* m_badge;
    QToolButton* m_close;
    QToolButton* m_retryButton;
    ActivityIndicator* m_progress;
    std::function<void(const QUuid&)> m_remove;
    std::function<void(const QUuid&)> m_retry;
    QPixmap m_image;
    QString m_stateText;
    QPointer<QFrame> m_popover;
};

} // namespace vl
