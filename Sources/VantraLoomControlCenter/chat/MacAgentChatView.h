#pragma once

#include "terminal/TerminalAttachments.h"

#include <QJsonObject>
#include <QUrl>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>

class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;

namespace vl {

class MacAgentChatSession;
class MacChatTextView;
class MacChatThumbnail;
class WebView;

// The chat surface of a session: the chat page in a web view, fed through the script bridge, and
// under it the native composer card (input, attachment thumbnails, attach, slash and send buttons)
// with a one-line notice above it. It shows the chat session's state, calls its operations, and
// keeps its own attachment queue that uploads through the session.
class MacAgentChatView : public QWidget {
    Q_OBJECT
public:
    static inline const QString handlerName = QStringLiteral("agentChat");
    static constexpr int minimumComposerHeight = 34;
    static constexpr int maximumComposerHeight = 170;

    // Builds the view and wires it to `session` (kept, not owned); does not load the page.
    explicit MacAgentChatView(MacAgentChatSession& session, QWidget* parent = nullptr);
    ~MacAgentChatView() override;

    // Loads the chat page (once the view is shown: the web view is made then); again by itself
    // when the page's render process ends, shown or hidden.
    void load();
    // Shows a text in the notice line, or hides it for none; the next refresh chooses again.
    void showNotice(const std::optional<QString>& text);
    // The text itself when it is a slash command query: "/" then only ASCII letters, digits, ":",
    // "_" and "-", at most 128 UTF-8 bytes in all.
    static std::optional<QString> nativeSlashQuery(const QString& text);

    // Passes a page message to the page once it has said ready; dropped before.
    void render(const QJsonObject& message);

    // Set by the owner before load().
    std::function<void(const QString&)> onNativeCommands;
    std::function<void(const QString&)> onFailure;
    std::function<void()> onReady;

    MacChatTextView* composer() const { return m_composer; }
    QLabel* notice() const { return m_notice; }
    int noticeHeight() const;
    TerminalAttachments& attachments() { return *m_attachments; }
    // None until the view was first shown with its page asked for.
    WebView* web() const { return m_web; }
    QToolButton* attachButton() const { return m_attachButton; }
    QToolButton* sendButton() const { return m_sendButton; }
    QPushButton* slashButton() const { return m_slashButton; }
    int composerHeight() const;
    bool isReady() const { return m_ready; }
    // Over the page while the conversation is not on it yet: a spinner and the session's status.
    QWidget* loadingIndicator() const { return m_loading; }
    QLabel* loadingText() const { return m_loadingText; }
    QUrl pageURL() const { return m_pageURL; }
    QList<MacChatThumbnail*> thumbnails() const;

    // Shows the state of the session and the queue: draft, composer size, thumbnails, notice,
    // buttons, appearance, and the page's pending message.
    void refresh();
    // The button actions.
    void send();
    void openNativeCommands();
    void chooseImages();

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void createWebView();
    void receive(const QVariantMap& body);
    void scheduleRefresh();
    bool canSubmit() const;
    void resizeComposer();
    void renderThumbnails();
    void applyAppearance();
    void textChanged();
    void placeLoading();

    MacAgentChatSession& m_session;
    QWidget* m_webHolder;
    WebView* m_web = nullptr;
    MacChatTextView* m_composer;
    QLabel* m_notice;
    QWidget* m_loading;
    QLabel* m_loadingText;
    QFrame* m_card;
    QWidget* m_thumbnailStrip;
    QHBoxLayout* m_thumbnailLayout;
    QToolButton* m_attachButton;
    QToolButton* m_sendButton;
    QPushButton* m_slashButton;
    TerminalAttachments* m_attachments;
    std::optional<QString> m_noticeText;
    QUrl m_pageURL;
    bool m_ready = false;
    bool m_refreshScheduled = false;
    bool m_applyingDraft = false;
};

} // namespace vl
