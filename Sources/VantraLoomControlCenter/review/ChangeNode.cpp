#include "review/ChangeNode.h"

namespace vl {

std::unique_ptr<ChangeNode> ChangeNode::makeRepository(const ReviewRepositoryInfo& repository) {
    auto node = std::make_unique<ChangeNode>();
    node->kind = Kind::repository;
    node->repository = repository;
    return node;
}

std::unique_ptr<ChangeNode> ChangeNode::makeChange(const ReviewRepositoryInfo& repository,
                                                   const ReviewFileInfo& file, bool touched) {
    auto node = std::make_unique<ChangeNode>();
    node->kind = Kind::change;
    node->repository = repository;
    node->repository.files.clear(); // the node needs the repository's identity, not its whole listing
    node->file = file;
    node->touched = touched;
    return node;
}

std::unique_ptr<ChangeNode> ChangeNode::makeTouched(const ReviewRepositoryInfo& repository,
                                                    const QString& path) {
    auto node = std::make_unique<ChangeNode>();
    node->kind = Kind::touched;
    node->repository = repository;
    node->repository.files.clear();
    node->path = path;
    return node;
}

std::unique_ptr<ChangeNode> ChangeNode::makeNote(const QString& note) {
    auto node = std::make_unique<ChangeNode>();
    node->kind = Kind::note;
    node->note = note;
    return node;
}

void ChangeNode::append(std::unique_ptr<ChangeNode> child) {
    child->parent = this;
    children.push_back(std::move(child));
}

int ChangeNode::row() const {
    if (!parent) {
        return 0;
    }
    for (std::size_t i = 0; i < parent->children.size(); ++i) {
        if (parent->children[i].get() == this) {
            return int(i);
        }
    }
    return 0;
}

QString ChangeNode::key() const {
    const QChar nul(u'\0');
    switch (kind) {
    case Kind::repository:
        return QStringLiteral("r") + nul + repository.repositoryPath;
    case Kind::change:
        return QStringLiteral("c") + nul + repository.repositoryPath + nul + file.path;
    case Kind::touched:
        return QStringLiteral("t") + nul + repository.repositoryPath + nul + path;
    case Kind::note:
        return QStringLiteral("n") + nul + note;
    }
    return QString();
}

QString ChangeNode::repositoryDetail(const ReviewRepositoryInfo& info) {
    QStringList parts{info.branch};
    if (info.changedFileCount != 0) {
        parts << QString::number(info.changedFileCount) + QStringLiteral(" 个改动 +") +
                     QString::number(info.additions) + QStringLiteral(" \u2212") +
                     QString::number(info.deletions);
    } else {
        parts << QStringLiteral("无改动");
    }
    if (info.current) {
        parts << QStringLiteral("工作目录");
    }
    if (!info.touched.isEmpty()) {
        parts << QStringLiteral("本次对话改了 ") + QString::number(info.touched.size()) +
                     QStringLiteral(" 个");
    }
    return parts.join(QStringLiteral(" · "));
}

} // namespace vl
