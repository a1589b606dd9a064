// The files window's detail pane: choosing what it shows, the chunked reads behind it, and the ways
// of showing a file, a change or an image.

#include "review/TerminalFilePreview.h"

#include "Shared/client/VantraloomClient.h"
#include "Shared/records/SessionFileChunk.h"
#include "platform/CodeTextView.h"
#include "platform/QuickLook.h"
#include "platform/UUIDText.h"
#include "review/ChangeTreeModel.h"
#include "review/CodeSource.h"
#include "review/DiffDocument.h"
#include "review/FileText.h"
#include "review/ImageComparisonView.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QTreeView>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl {

namespace {

const QString checkFailed = QStringLiteral("文件传输校验失败，请重新打开。");
const QString truncatedNote = QStringLiteral(" · 文件较大，仅显示前 4 MB");
const QString diffTitle = QStringLiteral("差异");
const QString fileTitle = QStringLiteral("文件");
constexpr qsizetype hexLimit = 65536;

QString modeTitle(FilePreviewContent::Mode mode) {
    switch (mode) {
    case FilePreviewContent::Mode::code:
        return QStringLiteral("源码");
    case FilePreviewContent::Mode::quickLook:
        return QStringLiteral("预览");
    case FilePreviewContent::Mode::hex:
        return QStringLiteral("十六进制");
    }
    return {};
}

// Host paths are joined as text and sent back; they never name anything on this machine.
QString joined(const QString& repository, const QString& path) {
    if (repository.endsWith(u'/')) {
        return repository + path;
    }
    return repository + u'/' + path;
}

MessagePackValue text(const QString& value) {
    return MessagePackValue::fromString(value);
}

// Writes the bytes to a new file that must not exist yet and is not reached through a link.
// EEXIST is reported to the caller, which reuses the copy it made earlier.
int writeExclusive(const QString& path, const QByteArray& data) {
    const QByteArray local = QFile::encodeName(path);
    const int fd = ::open(local.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno;
    }
    qsizetype written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(local.constData());
            return error;
        }
        written += n;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(local.constData());
        return error;
    }
    return 0;
}

} // namespace

// ---- choosing a detail ------------------------------------------------------------------------

void TerminalFilePreview::select(const Detail& detail) {
    if (detail == detail_ && !std::holds_alternative<NoDetail>(detail)) {
        return;
    }
    clearDetail();
    detail_ = detail;
    ++generation_;
    const auto busy = [this] {
        progress_->setRange(0, 0);
        progress_->show();
    };
    if (const auto* file = std::get_if<FileDetail>(&detail)) {
        previewLine_ = file->line;
        label_->setText(QStringLiteral("正在读取 ") + CodeLanguage::lastPathComponent(file->path) +
                        QStringLiteral("…"));
        busy();
        revealPath_.reset();
        refreshedPaths_.clear();
        if (ready) {
            startDownload(file->path, std::nullopt, Purpose::preview);
        }
    } else if (const auto* repository = std::get_if<RepositoryDetail>(&detail)) {
        currentRepositoryPath_ = repository->path;
        label_->setText(QStringLiteral("正在读取 ") + CodeLanguage::lastPathComponent(repository->path) +
                        QStringLiteral(" 的改动…"));
        busy();
        if (ready) {
            requestSnapshot({SnapshotPurpose::Kind::overview, repository->path, {}}, repository->path,
                            std::nullopt);
        }
    } else if (const auto* change = std::get_if<ChangeDetail>(&detail)) {
        currentRepositoryPath_ = change->repository;
        label_->setText(change->path);
        busy();
        if (ready) {
            loadChange(change->repository, change->path);
        }
    } else {
        message_->setText(QStringLiteral("选择左侧的文件或改动"));
        show(message_);
    }
}

void TerminalFilePreview::clearDetail() {
    label_->clear();
    downloads_.clear();
    // Snapshots asked for the detail no longer have anywhere to go; the legacy list is the tree's.
    for (auto it = snapshotRequests_.begin(); it != snapshotRequests_.end();) {
        if (it->second.purpose.kind != SnapshotPurpose::Kind::legacyList) {
            snapshotTimeouts_.erase(it->first);
            it = snapshotRequests_.erase(it);
        } else {
            ++it;
        }
    }
    preview_->close();
    if (previewDirectory_) {
        QDir(*previewDirectory_).removeRecursively();
        previewDirectory_.reset();
    }
    previewContent_.reset();
    previewData_.reset();
    changeFile_.reset();
    images_.clear();
    expectedImages_.clear();
    setDetailModes({}, -1);
    progress_->setRange(0, 0);
    progress_->hide();
}

void TerminalFilePreview::reportInDetail(const QString& text) {
    progress_->hide();
    label_->setText(text);
    message_->setText(text);
    show(message_);
}

void TerminalFilePreview::loadChange(const QString& repository, const QString& path) {
    const ReviewFileInfo* listed = nullptr;
    for (const ReviewRepositoryInfo& entry : repositories) {
        if (entry.repositoryPath != repository) {
            continue;
        }
        for (const ReviewFileInfo& file : entry.files) {
            if (file.path == path) {
                listed = &file;
                break;
            }
        }
        break;
    }
    if (!listed || !listed->binary || listed->isPrivate || !FilePreviewContent::isImage(path)) {
        requestSnapshot({SnapshotPurpose::Kind::file, repository, path}, repository, path);
        return;
    }
    // A binary image has no diff: its committed and working versions are shown side by side.
    changeFile_ = *listed;
    label_->setText(DiffDocument::statusTitle(listed->status) + QStringLiteral(" · ") + path);
    expectedImages_.clear();
    const bool hasBefore =
        listed->status != QLatin1String("added") && listed->status != QLatin1String("untracked");
    const bool hasAfter = listed->status != QLatin1String("deleted");
    // Both are expected before either starts, so that one failing at once does not show the
    // comparison without the other.
    if (hasBefore) {
        expectedImages_.insert(Purpose::before);
    }
    if (hasAfter) {
        expectedImages_.insert(Purpose::after);
    }
    const int started = generation_;
    if (hasBefore) {
        startDownload(joined(repository, listed->oldPath.value_or(path)), QStringLiteral("HEAD"),
                      Purpose::before);
    }
    if (hasAfter && generation_ == started) {
        startDownload(joined(repository, path), std::nullopt, Purpose::after);
    }
}

// ---- chunked reads ------------------------------------------------------------------------------

void TerminalFilePreview::startDownload(const QString& path, const std::optional<QString>& revision,
                                        Purpose purpose) {
    auto download = std::make_unique<Download>();
    download->id = UUIDText::string(QUuid::createUuid());
    download->path = path;
    download->revision = revision;
    download->purpose = purpose;
    download->generation = generation_;
    Download& started = *download;
    downloads_[download->id] = std::move(download);
    requestChunk(started);
}

void TerminalFilePreview::requestChunk(Download& download) {
    MessagePackValue::Map fields{{QStringLiteral("t"), text(QStringLiteral("session_file_read"))},
                                 {QStringLiteral("requestId"), text(download.id)},
                                 {QStringLiteral("sessionId"), text(sessionID_)},
                                 {QStringLiteral("path"), text(download.path)},
                                 {QStringLiteral("offset"), MessagePackValue::fromInt(download.data.size())}};
    if (download.version) {
        fields.insert(QStringLiteral("version"), text(*download.version));
    }
    if (download.revision) {
        fields.insert(QStringLiteral("revision"), text(*download.revision));
    }
    const QString id = download.id;
    download.timeout = DelayedTask(
        this, std::chrono::seconds(15),
        [this, id] {
            downloadFailed(id, QStringLiteral("读取超时，请确认 Host 已支持文件预览，然后重试。"));
        },
        *clock_);
    if (!client_ || !client_->sendControl(fields)) {
        downloadFailed(id, QStringLiteral("连接已断开，请重新打开。"));
    }
}

void TerminalFilePreview::downloadFailed(const QString& id, const QString& failure) {
    const auto found = downloads_.find(id);
    if (found == downloads_.end()) {
        return;
    }
    const std::unique_ptr<Download> download = std::move(found->second);
    downloads_.erase(found);
    download->timeout.cancel();
    if (download->generation != generation_) {
        return;
    }
    switch (download->purpose) {
    case Purpose::before:
    case Purpose::after:
        images_[download->purpose] = {std::nullopt, failure};
        showImagesIfReady();
        break;
    case Purpose::preview:
    case Purpose::changedFile:
        reportInDetail(failure);
        break;
    }
}

void TerminalFilePreview::receiveChunk(const ControlMessage& message) {
    const std::optional<QString> id = message.string(QStringLiteral("requestId"));
    if (!id) {
        return;
    }
    const auto found = downloads_.find(*id);
    if (found == downloads_.end()) {
        return;
    }
    Download& download = *found->second;
    if (const std::optional<QString> error = message.string(QStringLiteral("error"))) {
        downloadFailed(*id, readError(*error));
        return;
    }
    const std::optional<SessionFileChunk> chunk = SessionFileChunk::fromMessage(message);
    if (!chunk || chunk->offset != download.data.size() ||
        (download.version && chunk->version != *download.version) ||
        (download.size && chunk->size != *download.size)) {
        downloadFailed(*id, checkFailed);
        return;
    }
    // A Host that ignores "revision" sends the working tree, whose version lacks the prefix.
    if (download.revision && !chunk->version.startsWith(QLatin1String("HEAD:"))) {
        downloadFailed(*id, QStringLiteral("更新 Host 后可显示修改前的版本。"));
        return;
    }
    if (!download.version) {
        download.version = chunk->version;
        download.size = chunk->size;
        download.name = chunk->name;
        download.resolvedPath = chunk->path;
        download.rootPath = chunk->rootPath;
    }
    download.data.append(chunk->data);
    if (download.purpose == Purpose::preview || download.purpose == Purpose::changedFile) {
        progress_->setRange(0, int(std::max<qint64>(chunk->size, 1)));
        progress_->setValue(int(download.data.size()));
        if (download.purpose == Purpose::preview) {
            label_->setText(QStringLiteral("正在读取 ") + download.name + QStringLiteral(" · ") +
                            QString::number(download.data.size() / 1024) + QStringLiteral(" / ") +
                            QString::number(chunk->size / 1024) + QStringLiteral(" KB"));
        }
    }
    if (!chunk->eof) {
        requestChunk(download);
        return;
    }
    const std::unique_ptr<Download> finished = std::move(found->second);
    downloads_.erase(found);
    finished->timeout.cancel();
    if (finished->generation != generation_) {
        return;
    }
    switch (finished->purpose) {
    case Purpose::before:
    case Purpose::after:
        images_[finished->purpose] = {finished->data, std::nullopt};
        showImagesIfReady();
        break;
    case Purpose::preview:
        finishPreview(*finished);
        break;
    case Purpose::changedFile:
        // The user may have gone back to the diff while the file was on its way.
        if (detailModes_.value(selectedDetailMode()) == fileTitle) {
            deliverChangedFile(*finished);
        }
        break;
    }
}

void TerminalFilePreview::deliverChangedFile(const Download& download) {
    progress_->hide();
    if (const std::optional<QString> decoded = FileText::decode(download.data)) {
        codeView_->show(
            CodeSource::document(*decoded, CodeLanguage::detect(download.name, std::nullopt), std::nullopt)
                .document);
    } else {
        showHex(download.data);
    }
    show(codeView_);
}

void TerminalFilePreview::showHex(const QByteArray& data) {
    CodeDocument document;
    document.text = FilePreviewContent::hexDump(data, hexLimit);
    document.labels = QStringList();
    codeView_->show(document);
    show(codeView_);
}

// ---- showing a file ----------------------------------------------------------------------------

void TerminalFilePreview::finishPreview(const Download& download) {
    progress_->hide();
    const FilePreviewContent content = FilePreviewContent::classify(download.name, download.data);
    previewContent_ = content;
    previewData_ = download.data;
    previewName_ = download.name;
    if (content.modes.empty()) {
        return;
    }
    QString title = download.resolvedPath.value_or(download.path);
    if (content.language && content.modes.front() == FilePreviewContent::Mode::code) {
        title += QStringLiteral(" · ") + content.language->title();
    } else if (content.modes.front() == FilePreviewContent::Mode::hex) {
        title += QStringLiteral(" · 二进制文件，显示原始字节");
    }
    label_->setText(title);
    QStringList titles;
    for (const FilePreviewContent::Mode mode : content.modes) {
        titles << modeTitle(mode);
    }
    setDetailModes(titles, 0);
    render(content, download.data, content.modes.front());
    if (download.resolvedPath && download.rootPath) {
        reveal(*download.resolvedPath, *download.rootPath);
    }
}

void TerminalFilePreview::render(const FilePreviewContent& content, const QByteArray& data,
                                 FilePreviewContent::Mode mode) {
    switch (mode) {
    case FilePreviewContent::Mode::code: {
        std::optional<qsizetype> focus;
        if (previewLine_) {
            focus = std::max<qint64>(*previewLine_ - 1, 0);
        }
        const CodeSource::Result result =
            CodeSource::document(content.text.value_or(QString()), content.language, focus);
        codeView_->show(result.document);
        show(codeView_);
        // Switching back to the code must not repeat the note.
        if (result.truncated && !label_->text().endsWith(truncatedNote)) {
            label_->setText(label_->text() + truncatedNote);
        }
        return;
    }
    case FilePreviewContent::Mode::hex:
        showHex(data);
        return;
    case FilePreviewContent::Mode::quickLook:
        break;
    }
    const auto failed = [this] {
        progress_->hide();
        reportInDetail(QStringLiteral("无法保存预览文件，请检查本机可用空间。"));
    };
    if (!previewDirectory_) {
        // A folder of our own, made here and now (mkdir fails on anything already there), so that
        // no one else can place or swap the copy.
        const QString base = QDir::tempPath();
        QDir().mkpath(base);
        const QString folder =
            base + QStringLiteral("/VantraLoom-Preview-") + UUIDText::string(QUuid::createUuid());
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0) {
            failed();
            return;
        }
        previewDirectory_ = folder;
    }
    // The name is one plain component: the chunk decoder accepted nothing else.
    const QString copy = *previewDirectory_ + u'/' + previewName_;
    const int error = writeExclusive(copy, data);
    if (error != 0 && error != EEXIST) {
        failed();
        return;
    }
    preview_->setPath(copy);
    show(preview_);
}

void TerminalFilePreview::showImagesIfReady() {
    for (const Purpose purpose : expectedImages_) {
        if (!images_.count(purpose)) {
            return;
        }
    }
    progress_->hide();
    const QString name =
        changeFile_ ? CodeLanguage::lastPathComponent(changeFile_->path) : QStringLiteral("image");
    std::vector<ImageVersion> versions;
    const bool before = expectedImages_.count(Purpose::before) > 0;
    if (before) {
        const ImageEntry& entry = images_[Purpose::before];
        versions.push_back({QStringLiteral("修改前 · 已提交"), name, entry.data, entry.note});
    }
    if (expectedImages_.count(Purpose::after)) {
        const ImageEntry& entry = images_[Purpose::after];
        versions.push_back({before ? QStringLiteral("修改后 · 工作区") : QStringLiteral("新增 · 工作区"),
                            name, entry.data, entry.note});
    }
    imageView_->show(versions);
    show(imageView_);
}

// ---- switching the way a detail is shown -----------------------------------------------------------

void TerminalFilePreview::chooseDetailMode(int index) {
    if (!detailButtons_) {
        return;
    }
    if (QAbstractButton* button = detailButtons_->button(index)) {
        button->click();
    }
}

void TerminalFilePreview::detailModeChanged() {
    const int index = selectedDetailMode();
    if (index < 0 || index >= detailModes_.size()) {
        return;
    }
    const QString title = detailModes_[index];
    // A whole changed file still on its way belongs to the choice just left, and pressing "文件"
    // again must not run a second read beside it.
    bool cancelled = false;
    for (auto it = downloads_.begin(); it != downloads_.end();) {
        if (it->second->purpose == Purpose::changedFile) {
            it = downloads_.erase(it);
            cancelled = true;
        } else {
            ++it;
        }
    }
    if (cancelled) {
        progress_->hide();
    }
    if (std::holds_alternative<FileDetail>(detail_)) {
        if (!previewContent_ || !previewData_ || previewContent_->modes.empty()) {
            return;
        }
        FilePreviewContent::Mode mode = previewContent_->modes.front();
        for (const FilePreviewContent::Mode candidate : previewContent_->modes) {
            if (modeTitle(candidate) == title) {
                mode = candidate;
                break;
            }
        }
        render(*previewContent_, *previewData_, mode);
        return;
    }
    const auto* change = std::get_if<ChangeDetail>(&detail_);
    if (!change) {
        return;
    }
    if (title == diffTitle && changeFile_) {
        codeView_->show(DiffDocument::file(*changeFile_, changeTouched_));
        show(codeView_);
    } else if (title == fileTitle) {
        progress_->setRange(0, 0);
        progress_->show();
        const bool deleted = changeFile_ && changeFile_->status == QLatin1String("deleted");
        startDownload(joined(change->repository, change->path),
                      deleted ? std::optional<QString>(QStringLiteral("HEAD")) : std::nullopt,
                      Purpose::changedFile);
    }
}

// ---- links in review documents -----------------------------------------------------------------

void TerminalFilePreview::openLink(const QUrl& url) {
    const std::optional<QString> path = DiffDocument::path(url);
    if (!path || !currentRepositoryPath_) {
        return;
    }
    for (const auto& root : changeModel_->roots()) {
        if (root->kind != ChangeNode::Kind::repository ||
            root->repository.repositoryPath != *currentRepositoryPath_) {
            continue;
        }
        for (const auto& child : root->children) {
            if (child->kind != ChangeNode::Kind::change || child->file.path != *path) {
                continue;
            }
            // A change under a collapsed repository has no row to select.
            const QModelIndex index = changeModel_->indexOf(child.get());
            if (index.isValid() && changesOutline_->isExpanded(changeModel_->indexOf(root.get()))) {
                changesOutline_->selectionModel()->setCurrentIndex(
                    index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
                changesOutline_->scrollTo(index);
            }
            return;
        }
        break;
    }
    select(ChangeDetail{*currentRepositoryPath_, *path});
}

} // namespace vl
