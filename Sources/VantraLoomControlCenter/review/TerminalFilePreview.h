#pragma once

#include "Shared/client/VantraloomClientListener.h"
#include "Shared/profile/ConnectionSettings.h"
#include "Shared/records/ReviewRepositoryInfo.h"
#include "platform/DelayedTask.h"
#include "review/ChangeNode.h"
#include "review/FilePreviewContent.h"
#include "review/WorkspaceFileNode.h"

#include <QPointer>
#include <QSet>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>

class QButtonGroup;
class QLabel;
class QProgressBar;
class QScreen;
class QSplitter;
class QToolButton;
class QTreeView;

namespace vl {

class ChangeTreeModel;
class CodeTextView;
class FileTreeModel;
class ImageComparisonView;
class QuickLookPreview;
class VantraloomClient;

// The one files-and-changes window: a sidebar with the change tree or the file tree, and a detail
// pane that shows the selected file, repository or change. Re-bound to whichever session asks;
// hidden, never deleted, when closed.
class TerminalFilePreview : public QWidget, public VantraloomClientListener {
    Q_OBJECT
public:
    enum class Mode { changes = 0, files = 1 };

    struct FileDetail {
        QString path;
        std::optional<qint64> line;
        friend bool operator==(const FileDetail&, const FileDetail&) = default;
    };
    struct RepositoryDetail {
        QString path;
        friend bool operator==(const RepositoryDetail&, const RepositoryDetail&) = default;
    };
    struct ChangeDetail {
        QString repository;
        QString path;
        friend bool operator==(const ChangeDetail&, const ChangeDetail&) = default;
    };
    struct NoDetail {
        friend bool operator==(const NoDetail&, const NoDetail&) = default;
    };
    using Detail = std::variant<FileDetail, RepositoryDetail, ChangeDetail, NoDetail>;

    static TerminalFilePreview* shared();
    ~TerminalFilePreview() override;

    // Binds the window to a session (connecting anew unless it is the same session and profile over
    // a live connection) and brings it to the front.
    void bind(const QString& sessionID, const ConnectionSettings& settings);
    // The changes sidebar of a session.
    void presentChanges(const QString& sessionID, const ConnectionSettings& settings);
    // A file at a line (1-based) on the files sidebar: `presentFile` on the shared window,
    // `openFile` on this one.
    static void presentFile(const QString& path, std::optional<qint64> line, const QString& sessionID,
                            const ConnectionSettings& settings);
    void openFile(const QString& path, std::optional<qint64> line, const QString& sessionID,
                  const ConnectionSettings& settings);
    const QString& sessionID() const { return sessionID_; }
    const std::optional<ConnectionSettings>& settings() const { return settings_; }
    VantraloomClient* connection() const { return client_.get(); }
    // The watchdogs' clock; tests move a manual one.
    void setDelayClock(DelayClock& clock) { clock_ = &clock; }
    // A Host's file or directory read error in the user's words.
    static QString readError(const QString& text);
    void refreshDirectory();
    int pendingListings() const { return int(listRequests_.size()); }

    // Why a review snapshot was asked for.
    struct SnapshotPurpose {
        enum class Kind { overview, file, legacyList };
        Kind kind;
        QString repository;
        QString path;
    };
    void requestSnapshot(const SnapshotPurpose& purpose, const QString& repository,
                         const std::optional<QString>& path);
    int pendingSnapshots() const { return int(snapshotRequests_.size()); }
    // A selected change: its snapshot, or for a binary image its two versions.
    void loadChange(const QString& repository, const QString& path);

    // Why a file is read, and one read in flight: chunk by chunk, each checked against the first.
    enum class Purpose { preview, before, after, changedFile };
    struct Download {
        QString id;
        QString path;
        std::optional<QString> revision;
        Purpose purpose = Purpose::preview;
        int generation = 0;
        QByteArray data;
        QString name;
        std::optional<QString> version;
        std::optional<qint64> size;
        std::optional<QString> resolvedPath;
        std::optional<QString> rootPath;
        DelayedTask timeout;
        // When the progress was last redrawn, and the redraw of a count left undrawn.
        std::optional<std::chrono::milliseconds> progressShownAt;
        DelayedTask progressRedraw;
    };
    void startDownload(const QString& path, const std::optional<QString>& revision, Purpose purpose);
    void receiveChunk(const ControlMessage& message);
    int pendingDownloads() const { return int(downloads_.size()); }

    // The window's connection.
    void client(VantraloomClient* client, const ConnectionState& changedState) override;
    void clientIsReady(VantraloomClient* client) override;
    void client(VantraloomClient* client, const ControlMessage& receivedControl) override;
    void client(VantraloomClient* client, const QByteArray& receivedPTYOutput, int sid) override;

    // Sidebar modes and the status line under the tree.
    void applyMode();
    void modeChanged();
    void toggleSidebar();
    void updateTreeStatus();
    void setMode(Mode mode);
    Mode mode() const { return mode_; }

    // The change tree, rebuilt whole from a repository listing; the selection survives by key.
    void apply(const QList<ReviewRepositoryInfo>& repositories,
               const std::optional<QString>& note = std::nullopt);
    static QString key(const ChangeNode& node);

    // Expands and selects a file in the file tree, listing folders on the way.
    void reveal(const QString& path, const QString& rootPath);
    void revealSelection();

    // The detail pane.
    void show(QWidget* view);
    using QWidget::show;
    void setDetailModes(const QStringList& titles, int selected);
    void finishPreview(const Download& download);
    void render(const FilePreviewContent& content, const QByteArray& data, FilePreviewContent::Mode mode);
    void showImagesIfReady();

    // Connection, listings, downloads and detail loading.
    void select(const Detail& detail);
    void clearDetail();
    void loadChildren(WorkspaceFileNode* node);
    void loadFileRoot();
    void loadRepositories();
    void refreshCurrent();
    void disconnect();
    QString reviewError(const QString& error) const;
    void openLink(const QUrl& url);
    void detailModeChanged();
    // Selects the segment at `index` as a click would.
    void chooseDetailMode(int index);
    void closePreview();

    // Parts, for the detail code and tests.
    const Detail& detail() const { return detail_; }
    int generation() const { return generation_; }
    ChangeTreeModel* changeModel() const { return changeModel_; }
    FileTreeModel* fileModel() const { return fileModel_; }
    QTreeView* changesOutline() const { return changesOutline_; }
    QTreeView* outline() const { return outline_; }
    QLabel* treeStatus() const { return treeStatus_; }
    QLabel* label() const { return label_; }
    QLabel* message() const { return message_; }
    CodeTextView* codeView() const { return codeView_; }
    ImageComparisonView* imageView() const { return imageView_; }
    QuickLookPreview* preview() const { return preview_; }
    QToolButton* findButton() const { return findButton_; }
    QWidget* detailControl() const { return detailControl_; }
    QWidget* modeControl() const { return modeControl_; }
    QProgressBar* progress() const { return progress_; }
    const QStringList& detailModes() const { return detailModes_; }
    int selectedDetailMode() const;
    const std::optional<QString>& revealPath() const { return revealPath_; }
    const QSet<QString>& refreshedPaths() const { return refreshedPaths_; }
    const std::optional<QString>& previewDirectory() const { return previewDirectory_; }
    const std::optional<QByteArray>& previewData() const { return previewData_; }
    const std::optional<ReviewFileInfo>& changeFile() const { return changeFile_; }
    const std::optional<QString>& currentRepositoryPath() const { return currentRepositoryPath_; }

    // State the connection updates.
    bool ready = false;
    bool legacyHost = false;
    std::optional<QString> repositoriesRequest;
    // On the delay clock's time scale.
    std::optional<std::chrono::milliseconds> repositoriesLoadedAt;
    QList<ReviewRepositoryInfo> repositories;

    // For tests: a fresh window, not the shared one.
    static std::unique_ptr<TerminalFilePreview> make();

    // Where the window goes on a screen: its preferred size, but never more than the screen's
    // available area, centred in that area.
    static QRect placement(const QRect& available, QSize preferred);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    TerminalFilePreview();
    // Centres the window on the screen of the window that asked for it (the terminal window).
    void placeOn(QScreen* screen);
    void buildSidebar(QWidget* sidebar);
    void buildDetail(QWidget* pane);
    void changeSelectionChanged();
    void fileSelectionChanged();
    void selectProgrammatically(QTreeView* view, const QModelIndex& index);
    void receiveDirectory(const ControlMessage& message);
    void receiveRepositories(const ControlMessage& message);
    void receiveSnapshot(const ControlMessage& message);
    void requestLegacyList();
    bool sendSnapshotRequest(const QString& id, const std::optional<QString>& repository,
                             const std::optional<QString>& path);
    void waitForSnapshot(const QString& id);
    void reportInDetail(const QString& text);
    void requestChunk(Download& download);
    // Takes a read out of those in flight; none when it belongs to an earlier detail.
    std::unique_ptr<Download> endDownload(const QString& id);
    void downloadFailed(const QString& id, const QString& text);
    void showProgress(Download& download);
    void deliverChangedFile(const Download& download);
    void showHex(const QByteArray& data);
    bool listedLongerAgoThan(std::chrono::milliseconds age) const;
    void reissueDetail();
    void forgetListing(WorkspaceFileNode* folder);

    QString sessionID_;
    std::optional<ConnectionSettings> settings_;
    std::unique_ptr<VantraloomClient> client_;
    DelayClock* clock_ = &DelayClock::system();
    DelayedTask connectTimeout_;
    // Listings in flight by request id. The root listing's node is held here until its reply makes
    // the tree's root.
    std::map<QString, WorkspaceFileNode*> listRequests_;
    std::map<QString, DelayedTask> listTimeouts_;
    std::unique_ptr<WorkspaceFileNode> pendingRoot_;
    DelayedTask repositoriesTimeout_;
    struct SnapshotRequest {
        SnapshotPurpose purpose;
        int generation;
    };
    std::map<QString, SnapshotRequest> snapshotRequests_;
    std::map<QString, DelayedTask> snapshotTimeouts_;
    std::map<QString, std::unique_ptr<Download>> downloads_;

    // What the detail pane holds of the shown file or change.
    struct ImageEntry {
        std::optional<QByteArray> data;
        std::optional<QString> note;
    };
    std::optional<QString> previewDirectory_;
    std::optional<FilePreviewContent> previewContent_;
    std::optional<QByteArray> previewData_;
    QString previewName_;
    std::optional<qint64> previewLine_;
    std::map<Purpose, ImageEntry> images_;
    std::set<Purpose> expectedImages_;
    std::optional<ReviewFileInfo> changeFile_;
    bool changeTouched_ = false;
    std::optional<QString> currentRepositoryPath_;

    Mode mode_ = Mode::files;
    Detail detail_ = NoDetail{};
    int generation_ = 0;
    bool selectingProgrammatically_ = false;
    std::optional<QString> revealPath_;
    QSet<QString> refreshedPaths_;

    QSplitter* split_ = nullptr;
    QWidget* sidebar_ = nullptr;
    QWidget* modeControl_ = nullptr;
    QButtonGroup* modeButtons_ = nullptr;
    QTreeView* outline_ = nullptr;
    QTreeView* changesOutline_ = nullptr;
    FileTreeModel* fileModel_ = nullptr;
    ChangeTreeModel* changeModel_ = nullptr;
    QLabel* treeStatus_ = nullptr;
    QLabel* label_ = nullptr;
    QToolButton* findButton_ = nullptr;
    QWidget* detailControl_ = nullptr;
    QButtonGroup* detailButtons_ = nullptr;
    QStringList detailModes_;
    QProgressBar* progress_ = nullptr;
    QWidget* content_ = nullptr;
    CodeTextView* codeView_ = nullptr;
    ImageComparisonView* imageView_ = nullptr;
    QuickLookPreview* preview_ = nullptr;
    QLabel* message_ = nullptr;
};

} // namespace vl
