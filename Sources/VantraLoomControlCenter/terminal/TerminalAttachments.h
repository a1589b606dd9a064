#pragma once

#include "Shared/records/ControlMessage.h"
#include "terminal/TerminalImage.h"
#include "terminal/TerminalImageSource.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace vl {

// The images and files attached to the next message of one session: at most six, each encoded
// (and, for a session on this computer, staged) in the background, then either ready at its
// staged path or uploaded to the Host, which answers with the stored file's path. Once every
// attachment is ready the queue gives the reference text the session types with the caption.
// It also keeps the caption (the draft), an Enter the user pressed before everything was ready
// (the pending submission) and one error line.
//
// The queue does not know its owner: the owner sets the hooks, hands over upload results and
// connection loss, and acts on a pending submission when changed() fires. Main thread only.
class TerminalAttachments : public QObject {
    Q_OBJECT

public:
    static constexpr int maximumItems = 6;
    static constexpr std::chrono::milliseconds defaultTimeout{45000};

    struct State {
        enum class Kind { preparing, uploading, ready, failed, unknown };
        Kind kind = Kind::preparing;
        // The path when ready; the message when failed or unknown.
        QString text;

        static State preparing() { return {Kind::preparing, {}}; }
        static State uploading() { return {Kind::uploading, {}}; }
        static State ready(QString path) { return {Kind::ready, std::move(path)}; }
        static State failed(QString message) { return {Kind::failed, std::move(message)}; }
        static State unknown(QString message) { return {Kind::unknown, std::move(message)}; }
        bool operator==(const State&) const = default;
    };

    struct Item {
        QUuid id;
        TerminalImageSource source;
        std::optional<TerminalImage> image;
        State state;
    };

    // Encodes (and for a local queue stages under the root) one source; runs off the main thread.
    // Answers the image and the staged path (absent for a remote queue). Throws like
    // TerminalImage::encode and saveLocal.
    using Preparation = std::function<std::pair<TerminalImage, std::optional<QString>>(
        const TerminalImageSource& source, bool remote, const QString& localRoot)>;

    TerminalAttachments(QString sessionID, bool remote, QString localRoot,
                        std::chrono::milliseconds timeout = defaultTimeout, QObject* parent = nullptr);
    ~TerminalAttachments() override;

    // ---- published state; every change calls onChange and emits changed()
    const QList<Item>& items() const { return m_items; }
    const std::optional<QString>& error() const { return m_error; }
    const QString& draft() const { return m_draft; }
    void setDraft(const QString& draft);
    const std::optional<QByteArray>& pendingSubmission() const { return m_pendingSubmission; }
    // Drops a waiting submission (the user cancelled it, or the owner is typing it now).
    void clearPendingSubmission() { setPending(std::nullopt); }
    std::optional<Item> item(const QUuid& id) const;

    // ---- the owner's hooks
    std::function<void()> onChange;
    std::function<bool()> isConnected = [] { return false; };
    std::function<bool()> canUpload = [] { return true; };
    std::function<bool(const QUuid& id, const TerminalImage& image)> upload;

    const QString& sessionID() const { return m_sessionID; }
    bool isRemote() const { return m_remote; }
    const QString& localRoot() const { return m_localRoot; }

    // ---- user actions
    void add(const QList<TerminalImageSource>& sources);
    void retry(const QUuid& id);
    void remove(const QUuid& id);
    void clear();

    // ---- the owner's events
    // A "session_upload_result" (anything else is ignored).
    void receive(const ControlMessage& message);
    // Results for this upload belong to a subscription that has ended.
    void expire(const QUuid& id);
    void connectionLost();
    void uploadsAllowed();

    // " [Image: /a/x.png] [File: /b/notes.txt] ": absent unless every item is ready.
    std::optional<QString> references() const;

    // ---- the submission gate
    bool canQueueSubmission() const;
    void queueSubmission(const QByteArray& bytes);
    void reportBlockedInsertion();

    // A Host's or a staged path that may be typed into the agent's terminal: absolute, at most
    // 4096 UTF-8 bytes, no shell metacharacter, no control or format character.
    static bool acceptsPath(const QString& path);

    // Replaces the encoder and stager (tests).
    void setPreparation(Preparation preparation) { m_preparation = std::move(preparation); }

    // Observers that are not hooks (views) may also call this after changing nothing.
    void notifyObservers();

signals:
    void changed();

private:
    void update(const QUuid& id, const State& state);
    void setError(std::optional<QString> error);
    void setPending(std::optional<QByteArray> bytes);
    void append(const TerminalImageSource& source, qsizetype index = -1);
    void prepare(const QUuid& id, const TerminalImageSource& source);
    void prepared(const QUuid& id, TerminalImage image, const std::optional<QString>& path);
    void startUpload(const QUuid& id);
    void startDeadline(const QUuid& id);
    void cancelDeadline(const QUuid& id);
    void cancelTask(const QUuid& id);
    qsizetype indexOf(const QUuid& id) const;

    QList<Item> m_items;
    std::optional<QString> m_error;
    QString m_draft;
    std::optional<QByteArray> m_pendingSubmission;

    QString m_sessionID;
    bool m_remote;
    QString m_localRoot;
    std::chrono::milliseconds m_timeout;
    Preparation m_preparation;
    // A preparation's cancellation flag, shared with its background work.
    QHash<QUuid, std::shared_ptr<bool>> m_tasks;
    QHash<QUuid, QTimer*> m_deadlines;
    QSet<QUuid> m_expired;
};

} // namespace vl
