#include "review/DiffDocument.h"

#include "platform/Theme.h"
#include "platform/URLComponents.h"
#include "review/CodeLanguage.h"
#include "review/FilePreviewContent.h"

namespace vl {

namespace {

const QString minus = QStringLiteral("\u2212");

// The label colour at a fraction of its strength, for both appearances.
DynamicColor labelColor(qreal alpha) {
    QColor light(Qt::black);
    QColor dark(Qt::white);
    light.setAlphaF(alpha);
    dark.setAlphaF(alpha);
    return {light, dark};
}

class Builder {
public:
    explicit Builder(int width) : width_(width) {}

    void line(const QString& text, const QString& label, std::optional<DynamicColor> background,
              std::optional<CodeTokenKind> kind) {
        const qsizetype start = text_.size();
        text_ += text;
        text_ += u'\n';
        if (kind && !text.isEmpty()) {
            CodeRun run;
            run.start = start;
            run.length = text.size();
            run.color = CodeHighlighter::color(*kind);
            run.bold = *kind == CodeTokenKind::heading;
            runs_.push_back(std::move(run));
        }
        labels_.append(label);
        backgrounds_.push_back(std::move(background));
    }

    void emptyLine() { line(QString(), QString(), std::nullopt, std::nullopt); }

    void note(const QString& text) { line(text, QString(), std::nullopt, CodeTokenKind::comment); }

    void code(const ReviewLineInfo& diffLine, std::optional<CodeLanguage> language) {
        if (!diffLine.oldLine && !diffLine.newLine && diffLine.text.startsWith(u'\\')) {
            note(diffLine.text);
            return;
        }
        QString marker = QStringLiteral(" ");
        std::optional<DynamicColor> background;
        if (diffLine.kind == u"add") {
            marker = QStringLiteral("+");
            background = DiffDocument::addition();
        } else if (diffLine.kind == u"delete") {
            marker = minus;
            background = DiffDocument::deletion();
        }
        const auto number = [&](const std::optional<qint64>& value) {
            return (value ? QString::number(*value) : QString()).rightJustified(width_, u' ');
        };
        const QString label = number(diffLine.oldLine) + u' ' + number(diffLine.newLine) + u' ' + marker;
        const qsizetype start = text_.size();
        text_ += diffLine.text;
        text_ += u'\n';
        labels_.append(label);
        backgrounds_.push_back(std::move(background));
        if (language && !diffLine.text.isEmpty()) {
            for (const CodeToken& token : CodeHighlighter::tokens(diffLine.text, *language)) {
                if (start + token.end() > text_.size()) {
                    continue;
                }
                CodeRun run;
                run.start = start + token.location;
                run.length = token.length;
                run.color = CodeHighlighter::color(token.kind);
                run.bold = token.kind == CodeTokenKind::heading;
                runs_.push_back(std::move(run));
            }
        }
    }

    void fileHeader(const ReviewFileInfo& file, bool touched, bool linked) {
        const QString name =
            file.oldPath ? *file.oldPath + QStringLiteral(" \u2192 ") + file.path : file.path;
        QString text = DiffDocument::statusLetter(file.status) + QStringLiteral("  ") + name;
        const bool hideCounts = file.binary || (file.isPrivate && file.additions + file.deletions < 1);
        if (!hideCounts) {
            text += QStringLiteral("   +%1 %2%3").arg(file.additions).arg(minus).arg(file.deletions);
        }
        if (touched) {
            text += QStringLiteral("   \u00B7  本次对话改过");
        }
        const qsizetype start = text_.size();
        line(text, QString(), DiffDocument::header(), std::nullopt);

        CodeRun letter;
        letter.start = start;
        letter.length = 1;
        letter.color = DiffDocument::statusColor(file.status);
        runs_.push_back(std::move(letter));
        CodeRun bold;
        bold.start = start + DiffDocument::statusLetter(file.status).size() + 2;
        bold.length = name.size();
        bold.bold = true;
        if (linked) {
            bold.link = DiffDocument::link(file.path);
        }
        runs_.push_back(std::move(bold));
    }

    void hunks(const ReviewFileInfo& file) {
        if (file.isPrivate) {
            note(QStringLiteral("私密配置文件，内容只保留在 Host 上。"));
            return;
        }
        if (file.binary) {
            note(FilePreviewContent::isImage(file.path)
                     ? QStringLiteral("图片 · 在左侧选择这个文件可以对比修改前后")
                     : QStringLiteral("二进制文件，没有文本差异"));
            return;
        }
        if (file.hunks.isEmpty()) {
            note(file.truncated ? QStringLiteral("差异较长，在左侧选择这个文件查看完整内容。")
                                : QStringLiteral("没有文本差异"));
            return;
        }
        const std::optional<CodeLanguage> language = CodeLanguage::detect(file.path);
        for (const ReviewHunkInfo& hunk : file.hunks) {
            if (!hunk.header.isEmpty()) {
                line(hunk.header, QString(), DiffDocument::hunk(), CodeTokenKind::meta);
            }
            for (const ReviewLineInfo& diffLine : hunk.lines) {
                code(diffLine, language);
            }
        }
        if (file.truncated) {
            note(QStringLiteral("\u2026 此文件的差异已截断"));
        }
    }

    CodeDocument finish() {
        CodeDocument document;
        document.text = text_;
        if (document.text.endsWith(u'\n')) {
            document.text.chop(1);
        }
        document.runs = std::move(runs_);
        document.labels = labels_;
        document.backgrounds = std::move(backgrounds_);
        return document;
    }

private:
    int width_;
    QString text_;
    std::vector<CodeRun> runs_;
    QStringList labels_;
    std::vector<std::optional<DynamicColor>> backgrounds_;
};

} // namespace

DynamicColor DiffDocument::addition() {
    return Theme::dynamic(Theme::Tone::green).withAlpha(0.14);
}

DynamicColor DiffDocument::deletion() {
    return Theme::dynamic(Theme::Tone::red).withAlpha(0.13);
}

DynamicColor DiffDocument::hunk() {
    return Theme::dynamic(Theme::Tone::blue).withAlpha(0.08);
}

DynamicColor DiffDocument::header() {
    return labelColor(0.06);
}

QString DiffDocument::statusLetter(const QString& status) {
    if (status == u"added") {
        return QStringLiteral("A");
    }
    if (status == u"untracked") {
        return QStringLiteral("U");
    }
    if (status == u"deleted") {
        return QStringLiteral("D");
    }
    if (status == u"renamed") {
        return QStringLiteral("R");
    }
    if (status == u"modified") {
        return QStringLiteral("M");
    }
    return QStringLiteral("\u00B7");
}

DynamicColor DiffDocument::statusColor(const QString& status) {
    if (status == u"added" || status == u"untracked") {
        return Theme::dynamic(Theme::Tone::green);
    }
    if (status == u"deleted") {
        return Theme::dynamic(Theme::Tone::red);
    }
    if (status == u"renamed") {
        return Theme::dynamic(Theme::Tone::blue);
    }
    if (status == u"modified") {
        return Theme::dynamic(Theme::Tone::orange);
    }
    // The secondary label colour of either appearance.
    return {QColor(0, 0, 0, 128), QColor(255, 255, 255, 140)};
}

QString DiffDocument::statusTitle(const QString& status) {
    if (status == u"added") {
        return QStringLiteral("新增");
    }
    if (status == u"untracked") {
        return QStringLiteral("未跟踪");
    }
    if (status == u"deleted") {
        return QStringLiteral("删除");
    }
    if (status == u"renamed") {
        return QStringLiteral("重命名");
    }
    if (status == u"modified") {
        return QStringLiteral("修改");
    }
    return QStringLiteral("无未提交改动");
}

int DiffDocument::digits(const ReviewFileInfo& file) {
    qint64 largest = 0;
    for (const ReviewHunkInfo& hunk : file.hunks) {
        for (const ReviewLineInfo& line : hunk.lines) {
            largest = std::max({largest, line.oldLine.value_or(0), line.newLine.value_or(0)});
        }
    }
    return std::max<int>(3, int(QString::number(largest).size()));
}

QUrl DiffDocument::link(const QString& path) {
    const QString text =
        QStringLiteral("vl-review://file?path=") + QString::fromLatin1(QUrl::toPercentEncoding(path));
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() ? url : QUrl();
}

std::optional<QString> DiffDocument::path(const QUrl& url) {
    if (!url.isValid()) {
        return std::nullopt;
    }
    const auto components = URLComponents::fromString(url.toString(QUrl::FullyEncoded));
    if (!components || components->scheme() != u"vl-review" || components->host() != u"file") {
        return std::nullopt;
    }
    const auto item = components->firstQueryItem(QStringLiteral("path"));
    return item ? item->value : std::nullopt;
}

CodeDocument DiffDocument::file(const ReviewFileInfo& file, bool touched) {
    Builder builder(digits(file));
    builder.fileHeader(file, touched, false);
    builder.hunks(file);
    return builder.finish();
}

CodeDocument DiffDocument::repository(const ReviewSnapshotInfo& snapshot, const QSet<QString>& touched,
                                      const QString& title) {
    int width = 3;
    for (const ReviewFileInfo& file : snapshot.files) {
        width = std::max(width, digits(file));
    }
    Builder builder(width);
    // Joined, not formatted: the title and the branch are the Host's texts and may hold "%1".
    const QString separator = QStringLiteral("  \u00B7  ");
    builder.line(title + separator + snapshot.branch + separator +
                     QString::number(snapshot.changedFileCount) + QStringLiteral(" 个文件  +") +
                     QString::number(snapshot.additions) + u' ' + minus + QString::number(snapshot.deletions),
                 QString(), header(), CodeTokenKind::heading);
    for (const ReviewFileInfo& file : snapshot.files) {
        builder.emptyLine();
        builder.fileHeader(file, touched.contains(file.path), true);
        builder.hunks(file);
    }
    if (snapshot.files.isEmpty()) {
        builder.emptyLine();
        builder.note(QStringLiteral("这个仓库当前没有未提交的改动。"));
    }
    if (snapshot.truncated) {
        builder.emptyLine();
        builder.note(QStringLiteral("改动较多，概览已截断。点击单个文件查看它的完整差异。"));
    }
    return builder.finish();
}

} // namespace vl
