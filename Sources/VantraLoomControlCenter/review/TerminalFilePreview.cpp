#include "review/TerminalFilePreview.h"

#include "Shared/client/VantraloomClient.h"
#include "Shared/records/SessionFileChunk.h"
#include "platform/CodeTextView.h"
#include "platform/ElidedLabel.h"
#include "platform/QuickLook.h"
#include "platform/Symbols.h"
#include "platform/Theme.h"
#include "platform/UUIDText.h"
#include "platform/WindowActivation.h"
#include "review/ChangeCell.h"
#include "review/ChangeTreeModel.h"
#include "review/CodeLanguage.h"
#include "review/CodeSource.h"
#include "review/DiffDocument.h"
#include "review/FileCell.h"
#include "review/FileText.h"
#include "review/FileTreeModel.h"
#include "review/ImageComparisonView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QSplitter>
#include <QToolButton>
#include <QTreeView>
#include <QUuid>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl {

namespace {

QToolButton* toolButton(const QString& symbol, const QString& tip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(Symbols::icon(symbol));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setAutoRaise(true);
    return button;
}

// A segmented control: exclusive checkable buttons side by side.
QButtonGroup* segments(QWidget* box, const QStringList& titles) {
    auto* group = new QButtonGroup(box);
    group->setExclusive(true);
    auto* layout = qobject_cast<QHBoxLayout*>(box->layout());
    if (!layout) {
        layout = new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    for (int i = 0; i < titles.size(); ++i) {
        auto* button = new QToolButton(box);
        button->setText(titles[i]);
        button->setCheckable(true);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(button, i);
        layout->addWidget(button);
    }
    return group;
}

void configure(QTreeView* view, const QString& accessibleName) {
    view->setHeaderHidden(true);
    view->setUniformRowHeights(false);
    view->setAccessibleName(accessibleName);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setFrameShape(QFrame::NoFrame);
    view->setAttribute(Qt::WA_MacShowFocusRect, false);
    view->setTextElideMode(Qt::ElideMiddle);
}

TerminalFilePreview* sharedInstance = nullptr;

} // namespace

TerminalFilePreview* TerminalFilePreview::shared() {
    if (!sharedInstance) {
        sharedInstance = new TerminalFilePreview();
        sharedInstance->setAttribute(Qt::WA_DeleteOnClose, false);
    }
    return sharedInstance;
}

std::unique_ptr<TerminalFilePreview> TerminalFilePreview::make() {
    return std::unique_ptr<TerminalFilePreview>(new TerminalFilePreview());
}

TerminalFilePreview::TerminalFilePreview() : QWidget(nullptr) {
    setWindowTitle(QStringLiteral("文件与改动"));
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { closePreview(); });

    split_ = new QSplitter(Qt::Horizontal, this);
    sidebar_ = new QWidget(split_);
    auto* pane = new QWidget(split_);
    buildSidebar(sidebar_);
    buildDetail(pane);
    split_->addWidget(sidebar_);
    split_->addWidget(pane);
    split_->setCollapsible(0, true);
    split_->setCollapsible(1, false);
    split_->setStretchFactor(1, 1);
    split_->setSizes({260, 920});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(split_);
    // Made when a terminal window first asks for it, which is then the active window.
    QWidget* asking = QApplication::activeWindow();
    placeOn(asking ? asking->screen() : QGuiApplication::primaryScreen());
}

QRect TerminalFilePreview::placement(const QRect& available, QSize preferred) {
    const QSize size = preferred.boundedTo(available.size());
    return QRect(available.topLeft() +
                     QPoint((available.width() - size.width()) / 2, (available.height() - size.height()) / 2),
                 size);
}

void TerminalFilePreview::placeOn(QScreen* screen) {
    if (!screen) {
        return;
    }
    const QRect available = screen->availableGeometry();
    setMinimumSize(QSize(720, 420).boundedTo(available.size()));
    setGeometry(placement(available, QSize(1180, 760)));
}

TerminalFilePreview::~TerminalFilePreview() {
    if (sharedInstance == this) {
        sharedInstance = nullptr;
    }
    // The Host's bytes do not outlive the window that showed them.
    if (previewDirectory_) {
        QDir(*previewDirectory_).removeRecursively();
    }
}

void TerminalFilePreview::buildSidebar(QWidget* sidebar) {
    sidebar->setMinimumWidth(220);
    sidebar->setMaximumWidth(460);
    modeControl_ = new QWidget(sidebar);
    modeButtons_ = segments(modeControl_, {QStringLiteral("改动"), QStringLiteral("文件")});
    modeButtons_->button(0)->setToolTip(QStringLiteral("这次对话涉及的仓库与改动"));
    modeButtons_->button(1)->setToolTip(QStringLiteral("当前会话的项目文件"));
    modeControl_->setAccessibleName(QStringLiteral("改动或文件"));
    modeButtons_->button(int(mode_))->setChecked(true);
    connect(modeButtons_, &QButtonGroup::idClicked, this, [this] { modeChanged(); });

    outline_ = new QTreeView(sidebar);
    configure(outline_, QStringLiteral("远端项目文件目录"));
    fileModel_ = new FileTreeModel(this);
    fileModel_->onFetch = [this](WorkspaceFileNode* node) { loadChildren(node); };
    outline_->setModel(fileModel_);
    outline_->setItemDelegate(new FileCell(outline_));
    connect(outline_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { fileSelectionChanged(); });

    changesOutline_ = new QTreeView(sidebar);
    configure(changesOutline_, QStringLiteral("这次对话涉及的 Git 改动"));
    changeModel_ = new ChangeTreeModel(this);
    changesOutline_->setModel(changeModel_);
    changesOutline_->setItemDelegate(new ChangeCell(changesOutline_));
    connect(changesOutline_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { changeSelectionChanged(); });

    // A status longer than the sidebar is wide wraps; one that needs more than three lines ends
    // in "…", with the whole text on hover.
    auto* treeStatus = new ElidedLabel(sidebar, Qt::ElideRight);
    treeStatus->setMaximumLines(3);
    treeStatus_ = treeStatus;
    Theme::apply(treeStatus_, Theme::TextStyle::caption, Theme::Tone::secondary);
    QFont statusFont = treeStatus_->font();
    statusFont.setPixelSize(11);
    treeStatus_->setFont(statusFont);
    treeStatus_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(10, 10, 10, 8);
    layout->setSpacing(8);
    layout->addWidget(modeControl_);
    layout->addWidget(outline_, 1);
    layout->addWidget(changesOutline_, 1);
    layout->addWidget(treeStatus_);
    applyMode();
}

void TerminalFilePreview::buildDetail(QWidget* pane) {
    auto* sidebarButton =
        toolButton(QStringLiteral("sidebar.left"), QStringLiteral("显示或收起目录树"), pane);
    connect(sidebarButton, &QToolButton::clicked, this, [this] { toggleSidebar(); });
    auto* refreshButton = toolButton(QStringLiteral("arrow.clockwise"), QStringLiteral("刷新"), pane);
    connect(refreshButton, &QToolButton::clicked, this, [this] { refreshCurrent(); });
    // Long paths give up their middle, so the file name and its language stay in view.
    label_ = new ElidedLabel(pane);
    label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    findButton_ = toolButton(QStringLiteral("magnifyingglass"), QStringLiteral("查找代码 · Ctrl+F"), pane);
    findButton_->setAccessibleName(QStringLiteral("查找代码"));
    detailControl_ = new QWidget(pane);
    detailControl_->setAccessibleName(QStringLiteral("显示方式"));
    detailControl_->hide();

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(sidebarButton);
    header->addWidget(refreshButton);
    header->addWidget(label_, 1);
    header->addWidget(findButton_);
    header->addWidget(detailControl_);

    progress_ = new QProgressBar(pane);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(6);
    progress_->hide();

    content_ = new QWidget(pane);
    codeView_ = new CodeTextView(content_);
    imageView_ = new ImageComparisonView(content_);
    preview_ = new QuickLookPreview(content_);
    message_ = new QLabel(content_);
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignCenter);
    QFont messageFont = message_->font();
    messageFont.setPixelSize(13);
    message_->setFont(messageFont);
    QPalette messagePalette = message_->palette();
    messagePalette.setColor(QPalette::WindowText,
                            Theme::color(Theme::Tone::secondary, QApplication::palette()));
    message_->setPalette(messagePalette);
    auto* grid = new QGridLayout(content_);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(codeView_, 0, 0);
    grid->addWidget(imageView_, 0, 0);
    grid->addWidget(preview_, 0, 0);
    auto* messageBox = new QHBoxLayout;
    messageBox->setContentsMargins(40, 0, 40, 0);
    messageBox->addWidget(message_);
    grid->addLayout(messageBox, 0, 0);

    connect(findButton_, &QToolButton::clicked, codeView_, [this] { codeView_->showFind(); });
    const QPointer<TerminalFilePreview> self(this);
    codeView_->onLink = [self](const QUrl& url) {
        if (self) {
            self->openLink(url);
        }
    };

    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 10, 0, 0);
    layout->setSpacing(8);
    auto* headerBox = new QHBoxLayout;
    headerBox->setContentsMargins(12, 0, 12, 0);
    headerBox->addLayout(header);
    layout->addLayout(headerBox);
    auto* progressBox = new QHBoxLayout;
    progressBox->setContentsMargins(12, 0, 12, 0);
    progressBox->addWidget(progress_);
    layout->addLayout(progressBox);
    layout->addWidget(content_, 1);

    message_->setText(QStringLiteral("选择左侧的文件或改动"));
    show(message_);
}

// ---- modes and status ---------------------------------------------------------------

void TerminalFilePreview::applyMode() {
    outline_->setVisible(mode_ == Mode::files);
    changesOutline_->setVisible(mode_ == Mode::changes);
    updateTreeStatus();
}

void TerminalFilePreview::setMode(Mode mode) {
    mode_ = mode;
    modeButtons_->button(int(mode))->setChecked(true);
    applyMode();
}

void TerminalFilePreview::modeChanged() {
    mode_ = modeButtons_->checkedId() == 0 ? Mode::changes : Mode::files;
    modeButtons_->button(int(mode_))->setChecked(true);
    applyMode();
    if (mode_ == Mode::files) {
        loadFileRoot();
    } else if (!repositoriesRequest && listedLongerAgoThan(std::chrono::seconds(10))) {
        loadRepositories();
    }
}

bool TerminalFilePreview::listedLongerAgoThan(std::chrono::milliseconds age) const {
    return !repositoriesLoadedAt || clock_->now() - *repositoriesLoadedAt > age;
}

void TerminalFilePreview::toggleSidebar() {
    QList<int> sizes = split_->sizes();
    if (sizes.value(0) > 0) {
        sizes[1] += sizes[0];
        sizes[0] = 0;
    } else {
        sizes[0] = 260;
        sizes[1] = std::max(0, sizes[1] - 260);
    }
    split_->setSizes(sizes);
}

void TerminalFilePreview::updateTreeStatus() {
    if (mode_ == Mode::files) {
        if (fileModel_->root()) {
            return;
        }
        treeStatus_->setText(ready ? QStringLiteral("正在读取项目目录…") : QStringLiteral("正在连接…"));
        return;
    }
    if (repositoriesRequest) {
        treeStatus_->setText(QStringLiteral("正在读取改动…"));
        return;
    }
    if (!repositoriesLoadedAt) {
        treeStatus_->clear();
        return;
    }
    qint64 changed = 0;
    qint64 touched = 0;
    for (const ReviewRepositoryInfo& repository : repositories) {
        changed += repository.changedFileCount;
        touched += repository.touched.size();
    }
    QStringList parts{QString::number(repositories.size()) + QStringLiteral(" 个仓库"),
                      QString::number(changed) + QStringLiteral(" 个未提交改动")};
    if (touched >= 1) {
        parts << QStringLiteral("本次对话改了 ") + QString::number(touched) + QStringLiteral(" 个文件");
    }
    if (legacyHost) {
        parts << QStringLiteral("更新 Host 后可显示其他仓库");
    }
    treeStatus_->setText(parts.join(QStringLiteral(" · ")));
}

// ---- the change tree ------------------------------------------------------------------

QString TerminalFilePreview::key(const ChangeNode& node) {
    return node.key();
}

void TerminalFilePreview::apply(const QList<ReviewRepositoryInfo>& list, const std::optional<QString>& note) {
    repositories = list;
    repositoriesLoadedAt = clock_->now();

    std::optional<QString> remembered;
    const QModelIndexList selected = changesOutline_->selectionModel()->selectedRows();
    if (!selected.isEmpty()) {
        if (const ChangeNode* node = ChangeTreeModel::node(selected.first())) {
            remembered = node->key();
        }
    }

    std::vector<std::unique_ptr<ChangeNode>> roots;
    for (const ReviewRepositoryInfo& repository : list) {
        auto root = ChangeNode::makeRepository(repository);
        QSet<QString> filePaths;
        for (const ReviewFileInfo& file : repository.files) {
            filePaths.insert(file.path);
            root->append(ChangeNode::makeChange(repository, file, repository.touched.contains(file.path)));
        }
        for (const QString& path : repository.touched) {
            if (!filePaths.contains(path)) {
                root->append(ChangeNode::makeTouched(repository, path));
            }
        }
        if (repository.error) {
            root->append(ChangeNode::makeNote(QStringLiteral("无法读取：") + reviewError(*repository.error)));
        } else if (repository.files.isEmpty() && repository.touched.isEmpty()) {
            root->append(ChangeNode::makeNote(QStringLiteral("没有未提交的改动")));
        }
        if (repository.truncated) {
            root->append(ChangeNode::makeNote(QStringLiteral("改动较多，仅列出前 ") +
                                              QString::number(repository.files.size()) +
                                              QStringLiteral(" 个")));
        }
        if (repository.touchedTruncated) {
            root->append(ChangeNode::makeNote(QStringLiteral("本次对话改动的文件较多，只列出一部分")));
        }
        roots.push_back(std::move(root));
    }
    if (list.isEmpty()) {
        roots.push_back(
            ChangeNode::makeNote(note.value_or(QStringLiteral("这次对话还没有涉及任何 Git 仓库"))));
    }
    selectingProgrammatically_ = true;
    changeModel_->setRoots(std::move(roots));
    selectingProgrammatically_ = false;
    changesOutline_->expandAll();

    if (list.isEmpty() && mode_ == Mode::changes) {
        select(NoDetail{});
        message_->setText(
            note.value_or(QStringLiteral("当前会话没有可查看的 Git 仓库，请切到「文件」浏览代码。")));
        show(message_);
    }
    if (remembered) {
        for (const auto& root : changeModel_->roots()) {
            const ChangeNode* found = nullptr;
            if (root->key() == *remembered) {
                found = root.get();
            }
            for (std::size_t i = 0; !found && i < root->children.size(); ++i) {
                if (root->children[i]->key() == *remembered) {
                    found = root->children[i].get();
                }
            }
            if (found) {
                selectProgrammatically(changesOutline_, changeModel_->indexOf(found));
                updateTreeStatus();
                return;
            }
        }
    }
    if (mode_ == Mode::files) {
        updateTreeStatus();
        return;
    }
    if (std::holds_alternative<NoDetail>(detail_) && !list.isEmpty()) {
        if (!changeModel_->roots().empty()) {
            selectProgrammatically(changesOutline_,
                                   changeModel_->indexOf(changeModel_->roots().front().get()));
        }
        select(RepositoryDetail{list.first().repositoryPath});
    }
    updateTreeStatus();
}

void TerminalFilePreview::selectProgrammatically(QTreeView* view, const QModelIndex& index) {
    if (!index.isValid()) {
        return;
    }
    selectingProgrammatically_ = true;
    view->selectionModel()->setCurrentIndex(index,
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    selectingProgrammatically_ = false;
}

void TerminalFilePreview::changeSelectionChanged() {
    if (selectingProgrammatically_) {
        return;
    }
    const QModelIndexList rows = changesOutline_->selectionModel()->selectedRows();
    if (rows.isEmpty()) {
        return;
    }
    const ChangeNode* node = ChangeTreeModel::node(rows.first());
    if (!node) {
        return;
    }
    switch (node->kind) {
    case ChangeNode::Kind::repository:
        select(RepositoryDetail{node->repository.repositoryPath});
        break;
    case ChangeNode::Kind::change:
        select(ChangeDetail{node->repository.repositoryPath, node->file.path});
        break;
    case ChangeNode::Kind::touched:
        // Joined as text for the Host; never resolved on this machine.
        select(FileDetail{WorkspaceFileNode::childPath(node->repository.repositoryPath, node->path),
                          std::nullopt});
        break;
    case ChangeNode::Kind::note:
        break;
    }
}

// ---- the file tree ------------------------------------------------------------------------

void TerminalFilePreview::fileSelectionChanged() {
    if (selectingProgrammatically_) {
        return;
    }
    const QModelIndexList rows = outline_->selectionModel()->selectedRows();
    if (rows.isEmpty()) {
        return;
    }
    const WorkspaceFileNode* node = FileTreeModel::node(rows.first());
    if (node && !node->directory) {
        select(FileDetail{node->path, std::nullopt});
    }
}

void TerminalFilePreview::reveal(const QString& path, const QString& rootPath) {
    revealPath_ = path;
    if (fileModel_->root() && fileModel_->root()->path == rootPath) {
        revealSelection();
        return;
    }
    // Listings in flight for folders of the old tree would fill nodes that go with it; only the
    // listing of "." (its node held apart from the tree) stays.
    for (auto it = listRequests_.begin(); it != listRequests_.end();) {
        if (it->second != pendingRoot_.get()) {
            listTimeouts_.erase(it->first);
            it = listRequests_.erase(it);
        } else {
            ++it;
        }
    }
    fileModel_->setRoot(
        std::make_unique<WorkspaceFileNode>(CodeLanguage::lastPathComponent(rootPath), rootPath, true));
    revealSelection();
}

void TerminalFilePreview::revealSelection() {
    WorkspaceFileNode* node = fileModel_->root();
    if (!node || !revealPath_) {
        return;
    }
    const QString& target = *revealPath_;
    while (true) {
        if (WorkspaceFileNode::isBelow(target, node->path)) {
            outline_->expand(fileModel_->indexOf(node));
            if (!node->children) {
                loadChildren(node);
                return;
            }
            WorkspaceFileNode* next = nullptr;
            for (const auto& child : *node->children) {
                if (child->path == target || WorkspaceFileNode::isBelow(target, child->path)) {
                    next = child.get();
                    break;
                }
            }
            if (!next) {
                if (!refreshedPaths_.contains(node->path)) {
                    refreshedPaths_.insert(node->path);
                    forgetListing(node);
                    loadChildren(node);
                }
                return;
            }
            node = next;
            continue;
        }
        if (node->path == target) {
            const QModelIndex index = fileModel_->indexOf(node);
            if (index.isValid()) {
                selectProgrammatically(outline_, index);
                outline_->scrollTo(index);
                revealPath_.reset();
            }
        }
        return;
    }
}

// ---- the detail pane ------------------------------------------------------------------------

void TerminalFilePreview::show(QWidget* view) {
    codeView_->setVisible(view == codeView_);
    imageView_->setVisible(view == imageView_);
    preview_->setVisible(view == preview_);
    message_->setVisible(view == message_);
    findButton_->setVisible(view == codeView_);
}

void TerminalFilePreview::setDetailModes(const QStringList& titles, int selected) {
    detailModes_ = titles;
    delete detailButtons_;
    detailButtons_ = nullptr;
    // A copy: each delete takes its button out of the control's own list of children.
    qDeleteAll(detailControl_->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly));
    detailButtons_ = segments(detailControl_, titles);
    if (QAbstractButton* button = detailButtons_->button(selected)) {
        button->setChecked(true);
    }
    connect(detailButtons_, &QButtonGroup::idClicked, this, [this] { detailModeChanged(); });
    detailControl_->setVisible(titles.size() >= 2);
}

int TerminalFilePreview::selectedDetailMode() const {
    return detailButtons_ ? detailButtons_->checkedId() : -1;
}

void TerminalFilePreview::closeEvent(QCloseEvent* event) {
    // Hidden, not deleted: the window is re-bound to the next session that asks.
    disconnect();
    clearDetail();
    event->accept();
    hide();
}

void TerminalFilePreview::closePreview() {
    disconnect();
    clearDetail();
    preview_->close();
}

// ---- review requests ---------------------------------------------------------------------------

namespace {

MessagePackValue text(const QString& value) {
    return MessagePackValue::fromString(value);
}

const QString snapshotTimeoutNote = QStringLiteral("读取改动超时，请点击刷新重试；旧版 Host 需要更新。");

// A Host without repository lists answers one snapshot of the working directory; it stands as the
// only repository.
ReviewRepositoryInfo legacyRepository(const ReviewSnapshotInfo& snapshot) {
    ReviewRepositoryInfo info;
    info.repository = snapshot.repository;
    info.repositoryPath = snapshot.repositoryPath;
    info.branch = snapshot.branch;
    info.detached = snapshot.detached;
    info.files = snapshot.files;
    info.changedFileCount = snapshot.changedFileCount;
    info.additions = snapshot.additions;
    info.deletions = snapshot.deletions;
    info.truncated = snapshot.truncated;
    info.current = true;
    return info;
}

} // namespace

void TerminalFilePreview::loadRepositories() {
    if (!ready) {
        treeStatus_->setText(QStringLiteral("正在连接…"));
        return;
    }
    if (legacyHost) {
        requestLegacyList();
        return;
    }
    repositoriesTimeout_.cancel();
    const QString id = UUIDText::string(QUuid::createUuid());
    repositoriesRequest = id;
    updateTreeStatus();
    const bool sent =
        client_ && client_->sendControl({{QStringLiteral("t"), text(QStringLiteral("review_repositories"))},
                                         {QStringLiteral("requestId"), text(id)},
                                         {QStringLiteral("sessionId"), text(sessionID_)}});
    if (!sent) {
        repositoriesRequest.reset();
        treeStatus_->setText(QStringLiteral("连接已断开"));
        return;
    }
    repositoriesTimeout_ = DelayedTask(
        this, std::chrono::seconds(10),
        [this, id] {
            if (repositoriesRequest != id) {
                return;
            }
            repositoriesRequest.reset();
            legacyHost = true;
            requestLegacyList();
        },
        *clock_);
}

void TerminalFilePreview::receiveRepositories(const ControlMessage& message) {
    const std::optional<QString> id = message.string(QStringLiteral("requestId"));
    if (!id || id != repositoriesRequest) {
        return;
    }
    repositoriesRequest.reset();
    repositoriesTimeout_.cancel();
    const std::optional<QString> error = message.string(QStringLiteral("error"));
    if (error && !message.fields.contains(QStringLiteral("repositories"))) {
        apply({}, reviewError(*error));
    } else {
        apply(ReviewRepositoryInfo::list(message.fields));
    }
}

bool TerminalFilePreview::sendSnapshotRequest(const QString& id, const std::optional<QString>& repository,
                                              const std::optional<QString>& path) {
    MessagePackValue::Map fields{{QStringLiteral("t"), text(QStringLiteral("review_snapshot"))},
                                 {QStringLiteral("requestId"), text(id)},
                                 {QStringLiteral("sessionId"), text(sessionID_)},
                                 {QStringLiteral("mode"), text(QStringLiteral("working"))}};
    if (repository && !legacyHost) {
        fields.insert(QStringLiteral("repository"), text(*repository));
    }
    if (path) {
        fields.insert(QStringLiteral("path"), text(*path));
    }
    return client_ && client_->sendControl(fields);
}

void TerminalFilePreview::requestLegacyList() {
    const QString id = UUIDText::string(QUuid::createUuid());
    snapshotRequests_[id] = {{SnapshotPurpose::Kind::legacyList, {}, {}}, generation_};
    repositoriesRequest = id;
    updateTreeStatus();
    if (!sendSnapshotRequest(id, std::nullopt, std::nullopt)) {
        repositoriesRequest.reset();
        snapshotRequests_.erase(id);
        treeStatus_->setText(QStringLiteral("连接已断开"));
        return;
    }
    waitForSnapshot(id);
}

void TerminalFilePreview::requestSnapshot(const SnapshotPurpose& purpose, const QString& repository,
                                          const std::optional<QString>& path) {
    const QString id = UUIDText::string(QUuid::createUuid());
    snapshotRequests_[id] = {purpose, generation_};
    if (!sendSnapshotRequest(id, repository, path)) {
        snapshotRequests_.erase(id);
        reportInDetail(QStringLiteral("连接已断开，请点击刷新重试。"));
        return;
    }
    waitForSnapshot(id);
}

void TerminalFilePreview::waitForSnapshot(const QString& id) {
    snapshotTimeouts_[id] = DelayedTask(
        this, std::chrono::seconds(15),
        [this, id] {
            const auto found = snapshotRequests_.find(id);
            if (found == snapshotRequests_.end()) {
                return;
            }
            const SnapshotRequest request = found->second;
            snapshotRequests_.erase(found);
            // Erasing the watchdog that is running now would destroy it mid-call.
            QMetaObject::invokeMethod(
                this, [this, id] { snapshotTimeouts_.erase(id); }, Qt::QueuedConnection);
            if (request.purpose.kind == SnapshotPurpose::Kind::legacyList) {
                if (repositoriesRequest != id) {
                    return;
                }
                repositoriesRequest.reset();
                apply({}, snapshotTimeoutNote);
            }
            if (request.generation == generation_ && mode_ == Mode::changes) {
                reportInDetail(snapshotTimeoutNote);
            }
        },
        *clock_);
}

void TerminalFilePreview::receiveSnapshot(const ControlMessage& message) {
    const std::optional<QString> id = message.string(QStringLiteral("requestId"));
    if (!id) {
        return;
    }
    const auto found = snapshotRequests_.find(*id);
    if (found == snapshotRequests_.end()) {
        return;
    }
    const SnapshotRequest request = found->second;
    snapshotRequests_.erase(found);
    snapshotTimeouts_.erase(*id);
    std::optional<ReviewSnapshotInfo> snapshot;
    const MessagePackValue snapshotValue = message.fields.value(QStringLiteral("snapshot"));
    if (const MessagePackValue::Map* map = snapshotValue.asMap()) {
        snapshot = ReviewSnapshotInfo::fromMap(*map);
    }
    const std::optional<QString> error = message.string(QStringLiteral("error"));
    if (request.purpose.kind == SnapshotPurpose::Kind::legacyList) {
        if (repositoriesRequest != *id) {
            return;
        }
        repositoriesRequest.reset();
        if (snapshot) {
            apply({legacyRepository(*snapshot)});
        } else {
            apply({}, reviewError(error.value_or(QStringLiteral("Host 没有返回改动"))));
        }
        return;
    }
    if (request.generation != generation_) {
        return;
    }
    progress_->hide();
    if (!snapshot) {
        reportInDetail(QStringLiteral("无法读取改动：") +
                       reviewError(error.value_or(QStringLiteral("未知错误"))));
        return;
    }
    if (!legacyHost && snapshot->repositoryPath != request.purpose.repository) {
        reportInDetail(QStringLiteral("Host 版本过旧，无法显示这个仓库。请更新 Host。"));
        return;
    }
    if (request.purpose.kind == SnapshotPurpose::Kind::overview) {
        QSet<QString> touched;
        for (const ReviewRepositoryInfo& repository : repositories) {
            if (repository.repositoryPath == request.purpose.repository) {
                touched = QSet<QString>(repository.touched.begin(), repository.touched.end());
            }
        }
        label_->setText(snapshot->repository + QStringLiteral(" · ") + snapshot->repositoryPath);
        codeView_->show(DiffDocument::repository(*snapshot, touched, snapshot->repository));
        show(codeView_);
        return;
    }
    const auto file = std::find_if(snapshot->files.begin(), snapshot->files.end(),
                                   [&](const ReviewFileInfo& f) { return f.path == request.purpose.path; });
    if (file == snapshot->files.end()) {
        reportInDetail(QStringLiteral("这个文件已经没有未提交的改动，请刷新列表。"));
        return;
    }
    changeFile_ = *file;
    changeTouched_ = false;
    for (const ReviewRepositoryInfo& repository : repositories) {
        if (repository.repositoryPath == request.purpose.repository) {
            changeTouched_ = repository.touched.contains(file->path);
            break;
        }
    }
    QString title = DiffDocument::statusTitle(file->status) + QStringLiteral(" · ");
    if (file->oldPath) {
        title += *file->oldPath + QStringLiteral(" → ");
    }
    label_->setText(title + file->path);
    setDetailModes(
        file->isPrivate ? QStringList() : QStringList{QStringLiteral("差异"), QStringLiteral("文件")}, 0);
    codeView_->show(DiffDocument::file(*changeFile_, changeTouched_));
    show(codeView_);
}

// ---- binding and the window's connection ------------------------------------------------------

void TerminalFilePreview::bind(const QString& sessionID, const ConnectionSettings& settings) {
    const bool unchanged = sessionID_ == sessionID && settings_ && *settings_ == settings && client_;
    if (!unchanged) {
        disconnect();
        clearDetail();
        fileModel_->setRoot(nullptr);
        treeStatus_->setText(QStringLiteral("正在加载…"));
        repositories.clear();
        changeModel_->setRoots({});
        repositoriesLoadedAt.reset();
        legacyHost = false;
        detail_ = NoDetail{};
    }
    sessionID_ = sessionID;
    settings_ = settings;
    // Qt windows have no subtitle line; it follows the title.
    setWindowTitle(QStringLiteral("文件与改动 — ") + settings.displayName() + QStringLiteral(" · ") +
                   sessionID);
    // Reopened from a terminal window on another screen, the window comes to that screen.
    QWidget* asking = QApplication::activeWindow();
    if (!isVisible() && asking && asking != this && asking->screen() != screen()) {
        placeOn(asking->screen());
    }
    WindowActivation::bringForward(*this);
    if (!client_) {
        client_ = std::make_unique<VantraloomClient>(settings, this);
        connectTimeout_ = DelayedTask(
            this, std::chrono::seconds(15),
            [this] {
                if (!ready) {
                    message_->setText(QStringLiteral("无法连接 Host，请检查连接后重试。"));
                    show(message_);
                    treeStatus_->setText(QStringLiteral("Host 未响应"));
                }
            },
            *clock_);
        client_->connect();
    }
}

void TerminalFilePreview::presentChanges(const QString& sessionID, const ConnectionSettings& settings) {
    bind(sessionID, settings);
    setMode(Mode::changes);
    if (!repositoriesLoadedAt || !repositoriesRequest) {
        loadRepositories();
    }
}

void TerminalFilePreview::presentFile(const QString& path, std::optional<qint64> line,
                                      const QString& sessionID, const ConnectionSettings& settings) {
    shared()->openFile(path, line, sessionID, settings);
}

void TerminalFilePreview::openFile(const QString& path, std::optional<qint64> line, const QString& sessionID,
                                   const ConnectionSettings& settings) {
    bind(sessionID, settings);
    setMode(Mode::files);
    loadFileRoot();
    select(FileDetail{path, line});
}

void TerminalFilePreview::disconnect() {
    ready = false;
    if (client_) {
        client_->disconnect();
        client_.reset();
    }
    connectTimeout_.cancel();
    listTimeouts_.clear();
    listRequests_.clear();
    pendingRoot_.reset();
    repositoriesTimeout_.cancel();
    repositoriesRequest.reset();
    snapshotRequests_.clear();
    snapshotTimeouts_.clear();
    downloads_.clear();
}

void TerminalFilePreview::client(VantraloomClient* client, const ConnectionState& changedState) {
    if (client != client_.get() || !client) {
        return;
    }
    if (changedState.kind() != ConnectionState::Kind::failed &&
        changedState.kind() != ConnectionState::Kind::disconnected) {
        return;
    }
    const bool loading = !snapshotRequests_.empty() || !downloads_.empty();
    disconnect();
    treeStatus_->setText(QStringLiteral("Host 已断开，请重新打开。"));
    if (loading) {
        reportInDetail(QStringLiteral("无法连接 Host，请检查连接后重新打开。"));
    }
}

void TerminalFilePreview::clientIsReady(VantraloomClient* client) {
    if (client != client_.get() || !client) {
        return;
    }
    ready = true;
    connectTimeout_.cancel();
    if (mode_ == Mode::files) {
        loadFileRoot();
        if (!repositoriesLoadedAt) {
            loadRepositories();
        }
    } else {
        loadRepositories();
    }
    reissueDetail();
}

void TerminalFilePreview::reissueDetail() {
    const Detail taken = detail_;
    detail_ = NoDetail{};
    if (!std::holds_alternative<NoDetail>(taken)) {
        select(taken);
    }
}

void TerminalFilePreview::client(VantraloomClient* client, const ControlMessage& receivedControl) {
    if (client != client_.get() || !client) {
        return;
    }
    const QString type = receivedControl.type();
    if (type == QLatin1String("error")) {
        // How an older Host answers a request it does not know: it names no session or request, so
        // the reads in flight are left to their watchdogs.
        if (!downloads_.empty()) {
            reportInDetail(QStringLiteral("Host 暂不支持文件预览，请更新 Host 后重试。"));
        }
        return;
    }
    if (receivedControl.string(QStringLiteral("sessionId")) != sessionID_) {
        return;
    }
    if (type == QLatin1String("session_directory_result")) {
        receiveDirectory(receivedControl);
    } else if (type == QLatin1String("session_file_result")) {
        receiveChunk(receivedControl);
    } else if (type == QLatin1String("review_repositories_result")) {
        receiveRepositories(receivedControl);
    } else if (type == QLatin1String("review_snapshot_result")) {
        receiveSnapshot(receivedControl);
    }
}

void TerminalFilePreview::client(VantraloomClient*, const QByteArray&, int) {}

bool TerminalFilePreview::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate && mode_ == Mode::changes && ready && !repositoriesRequest &&
        repositoriesLoadedAt && listedLongerAgoThan(std::chrono::seconds(10))) {
        loadRepositories();
    }
    return QWidget::event(event);
}

void TerminalFilePreview::refreshCurrent() {
    if (!ready && settings_) {
        const Detail kept = detail_;
        const QString id = sessionID_;
        const ConnectionSettings profile = *settings_;
        disconnect();
        bind(id, profile);
        detail_ = kept;
        return;
    }
    if (mode_ == Mode::files) {
        refreshDirectory();
    } else {
        loadRepositories();
    }
    reissueDetail();
}

// ---- workspace listings ------------------------------------------------------------------------

void TerminalFilePreview::refreshDirectory() {
    if (!ready) {
        return;
    }
    WorkspaceFileNode* root = fileModel_->root();
    if (!root) {
        loadFileRoot();
        return;
    }
    const QModelIndexList rows = outline_->selectionModel()->selectedRows();
    if (!rows.isEmpty()) {
        if (const WorkspaceFileNode* node = FileTreeModel::node(rows.first())) {
            revealPath_ = node->path;
        }
    }
    selectingProgrammatically_ = true;
    forgetListing(root);
    selectingProgrammatically_ = false;
    loadChildren(root);
}

void TerminalFilePreview::forgetListing(WorkspaceFileNode* folder) {
    // Listings in flight for the folder or anything below it would fill nodes that are about to go.
    for (auto it = listRequests_.begin(); it != listRequests_.end();) {
        bool below = false;
        for (const WorkspaceFileNode* n = it->second; n && !below; n = n->parent) {
            below = n == folder;
        }
        if (below) {
            listTimeouts_.erase(it->first);
            it = listRequests_.erase(it);
        } else {
            ++it;
        }
    }
    fileModel_->forget(folder);
}

void TerminalFilePreview::loadFileRoot() {
    if (!ready || fileModel_->root()) {
        return;
    }
    for (const auto& [id, node] : listRequests_) {
        if (node->path == QLatin1String(".")) {
            return;
        }
    }
    const QString text = QStringLiteral("正在读取项目目录…");
    treeStatus_->setText(text);
    if (std::holds_alternative<NoDetail>(detail_)) {
        message_->setText(text);
        show(message_);
    }
    pendingRoot_ = std::make_unique<WorkspaceFileNode>(QStringLiteral("项目文件"), QStringLiteral("."), true);
    loadChildren(pendingRoot_.get());
}

void TerminalFilePreview::loadChildren(WorkspaceFileNode* node) {
    if (!ready || !node || node->children) {
        return;
    }
    for (const auto& [id, waiting] : listRequests_) {
        if (waiting == node) {
            return;
        }
    }
    const QString id = UUIDText::string(QUuid::createUuid());
    listRequests_[id] = node;
    const bool sent =
        client_ &&
        client_->sendControl(
            {{QStringLiteral("t"), MessagePackValue::fromString(QStringLiteral("session_directory_list"))},
             {QStringLiteral("requestId"), MessagePackValue::fromString(id)},
             {QStringLiteral("sessionId"), MessagePackValue::fromString(sessionID_)},
             {QStringLiteral("path"), MessagePackValue::fromString(node->path)}});
    if (!sent) {
        listRequests_.erase(id);
        treeStatus_->setText(QStringLiteral("目录连接已断开"));
        return;
    }
    const bool isRoot = node->path == QLatin1String(".");
    listTimeouts_[id] = DelayedTask(
        this, std::chrono::seconds(15),
        [this, id, isRoot] {
            if (listRequests_.erase(id) == 0) {
                return;
            }
            const QString text = QStringLiteral("目录加载超时，请点击刷新重试；旧版 Host 需要更新。");
            treeStatus_->setText(text);
            if (isRoot && mode_ == Mode::files) {
                message_->setText(text);
                show(message_);
            }
            // Erasing the watchdog that is running now would destroy it mid-call.
            QMetaObject::invokeMethod(
                this, [this, id] { listTimeouts_.erase(id); }, Qt::QueuedConnection);
        },
        *clock_);
}

void TerminalFilePreview::receiveDirectory(const ControlMessage& message) {
    const std::optional<QString> id = message.string(QStringLiteral("requestId"));
    if (!id) {
        return;
    }
    const auto found = listRequests_.find(*id);
    if (found == listRequests_.end()) {
        return;
    }
    WorkspaceFileNode* node = found->second;
    listRequests_.erase(found);
    listTimeouts_.erase(*id);
    const bool isRoot = node->path == QLatin1String(".");
    std::unique_ptr<WorkspaceFileNode> rootHeld;
    if (isRoot && node == pendingRoot_.get()) {
        rootHeld = std::move(pendingRoot_);
    }
    auto fail = [&](const QString& text) {
        treeStatus_->setText(text);
        if (isRoot && mode_ == Mode::files) {
            message_->setText(text);
            show(message_);
        }
    };
    if (const std::optional<QString> error = message.string(QStringLiteral("error"))) {
        fail(readError(*error));
        return;
    }
    const std::optional<QString> path = message.string(QStringLiteral("path"));
    const MessagePackValue entriesValue = message.fields.value(QStringLiteral("entries"));
    const MessagePackValue::Array* entries = entriesValue.asArray();
    const bool pathOK = path && (*path == node->path || (isRoot && QDir::isAbsolutePath(*path)));
    if (!pathOK || !entries || entries->size() > 1000) {
        fail(QStringLiteral("目录无法读取，请点击刷新重试。"));
        return;
    }
    if (isRoot) {
        if (fileModel_->root()) {
            return;
        }
        fileModel_->setRoot(
            std::make_unique<WorkspaceFileNode>(CodeLanguage::lastPathComponent(*path), *path, true));
        node = fileModel_->root();
    }
    std::vector<std::unique_ptr<WorkspaceFileNode>> children;
    for (const MessagePackValue& entry : *entries) {
        const MessagePackValue::Map* fields = entry.asMap();
        if (!fields) {
            continue;
        }
        const MessagePackValue name = fields->value(QStringLiteral("name"));
        const MessagePackValue directory = fields->value(QStringLiteral("directory"));
        if (!name.asString() || !directory.asBool() ||
            !SessionFileChunk::isAcceptableName(*name.asString())) {
            continue;
        }
        children.push_back(std::make_unique<WorkspaceFileNode>(
            *name.asString(), WorkspaceFileNode::childPath(node->path, *name.asString()), *directory.asBool(),
            node));
    }
    fileModel_->setChildren(node, std::move(children));
    outline_->expand(fileModel_->indexOf(node));
    if (mode_ == Mode::files) {
        const MessagePackValue truncated = message.fields.value(QStringLiteral("truncated"));
        treeStatus_->setText(truncated.asBool() && *truncated.asBool()
                                 ? QStringLiteral("目录较大，仅显示前 1000 项")
                                 : QStringLiteral("单击文件预览 · 展开目录浏览"));
    }
    revealSelection();
    if (isRoot && std::holds_alternative<NoDetail>(detail_) && mode_ == Mode::files) {
        message_->setText(QStringLiteral("选择左侧的文件查看代码"));
        show(message_);
    }
}

QString TerminalFilePreview::readError(const QString& text) {
    static const std::pair<const char*, const char*> phrases[] = {
        {"Private configuration", "私密配置文件，内容只保留在 Host 上。"},
        {"outside this session workspace", "这个文件不在当前会话的工作目录或对话涉及的仓库中。"},
        {"20 MiB", "文件超过 20 MB，无法预览。"},
        {"not in the last commit", "上一次提交里没有这个文件。"},
    };
    for (const auto& [phrase, user] : phrases) {
        if (text.contains(QLatin1String(phrase))) {
            return QString::fromUtf8(user);
        }
    }
    return QStringLiteral("无法读取：") + text;
}

QString TerminalFilePreview::reviewError(const QString& error) const {
    // The first phrase the Host's text contains decides; anything else is shown as the Host wrote it.
    static const std::pair<const char*, const char*> phrases[] = {
        {"not inside a Git repository", "当前目录不在 Git 仓库中"},
        {"not a git repository", "当前目录不在 Git 仓库中"},
        {"does not expose a working directory", "这个会话没有提供工作目录"},
        {"Unknown repository", "这个仓库不属于当前对话"},
    };
    for (const auto& [phrase, text] : phrases) {
        if (error.contains(QLatin1String(phrase))) {
            return QString::fromUtf8(text);
        }
    }
    return error;
}
namespace {

const QString checkFailed = QStringLiteral("文件传输校验失败，请重新打开。");
const QString truncatedNote = QStringLiteral(" · 文件较大，仅显示前 4 MB");
const QString diffTitle = QStringLiteral("差异");
constexpr std::chrono::milliseconds progressInterval{50};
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
    if (hasBefore) {
        startDownload(WorkspaceFileNode::childPath(repository, listed->oldPath.value_or(path)),
                      QStringLiteral("HEAD"), Purpose::before);
    }
    if (hasAfter) {
        startDownload(WorkspaceFileNode::childPath(repository, path), std::nullopt, Purpose::after);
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

std::unique_ptr<TerminalFilePreview::Download> TerminalFilePreview::endDownload(const QString& id) {
    const auto found = downloads_.find(id);
    if (found == downloads_.end()) {
        return nullptr;
    }
    std::unique_ptr<Download> download = std::move(found->second);
    downloads_.erase(found);
    download->timeout.cancel();
    // What a read of an earlier detail brings is dropped.
    if (download->generation != generation_) {
        return nullptr;
    }
    return download;
}

void TerminalFilePreview::downloadFailed(const QString& id, const QString& failure) {
    const std::unique_ptr<Download> download = endDownload(id);
    if (!download) {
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
        // The size is checked against the 20 MiB limit by the decoder and held fixed from here on.
        download.data.reserve(qsizetype(chunk->size));
    }
    download.data.append(chunk->data);
    if (download.purpose == Purpose::preview || download.purpose == Purpose::changedFile) {
        // Chunks come faster than anyone reads: the count is redrawn at a pace the eye can follow,
        // and a count left undrawn is drawn when that pace allows, should the next chunk be slow.
        const std::chrono::milliseconds now = clock_->now();
        if (!download.progressShownAt || now - *download.progressShownAt >= progressInterval) {
            showProgress(download);
        } else if (!download.progressRedraw.isScheduled()) {
            const QString redrawn = *id;
            download.progressRedraw = DelayedTask(
                this, progressInterval - (now - *download.progressShownAt),
                [this, redrawn] {
                    const auto found = downloads_.find(redrawn);
                    if (found != downloads_.end()) {
                        showProgress(*found->second);
                    }
                },
                *clock_);
        }
    }
    if (!chunk->eof) {
        requestChunk(download);
        return;
    }
    const std::unique_ptr<Download> finished = endDownload(*id);
    if (!finished) {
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

void TerminalFilePreview::showProgress(Download& download) {
    download.progressShownAt = clock_->now();
    const qint64 size = download.size.value_or(0);
    progress_->setRange(0, int(std::max<qint64>(size, 1)));
    progress_->setValue(int(download.data.size()));
    if (download.purpose == Purpose::preview) {
        label_->setText(QStringLiteral("正在读取 ") + download.name + QStringLiteral(" · ") +
                        QString::number(download.data.size() / 1024) + QStringLiteral(" / ") +
                        QString::number(size / 1024) + QStringLiteral(" KB"));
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
    // The preview reads text as the code view does, so that the two agree.
    preview_->setPath(copy, content.text);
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
        startDownload(WorkspaceFileNode::childPath(change->repository, change->path),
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
