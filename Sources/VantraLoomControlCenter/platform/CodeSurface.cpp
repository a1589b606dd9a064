#include "platform/CodeSurface.h"

#include "platform/Theme.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTextLayout>

#include <algorithm>

namespace vl {

// Applies the surface's runs to each block as Qt formats it. Colours resolve against the
// surface's palette, so a palette change only re-formats.
class CodeRunFormatter : public QSyntaxHighlighter {
public:
    CodeRunFormatter(CodeSurface* surface) : QSyntaxHighlighter(surface->document()), surface_(surface) {}

protected:
    void highlightBlock(const QString& text) override {
        if (surface_->runs_.empty()) {
            return;
        }
        const qsizetype blockStart = currentBlock().position();
        const qsizetype blockEnd = blockStart + text.size();
        found_.clear();
        surface_->runsIn(blockStart, blockEnd, found_);
        if (found_.empty()) {
            return;
        }
        const bool dark = Theme::isDark(surface_->palette());
        for (const CodeRun* run : found_) {
            const qsizetype from = std::max(run->start, blockStart);
            const qsizetype to = std::min(run->end(), blockEnd);
            if (from >= to) {
                continue;
            }
            QTextCharFormat format;
            if (run->color) {
                format.setForeground(run->color->resolve(dark));
            }
            if (run->bold) {
                format.setFontWeight(QFont::Bold);
            }
            if (run->link.isValid()) {
                format.setFontUnderline(true);
                if (!run->color) {
                    format.setForeground(surface_->palette().color(QPalette::Link));
                }
            }
            setFormat(int(from - blockStart), int(to - from), format);
        }
    }

private:
    CodeSurface* surface_;
    std::vector<const CodeRun*> found_;
};

CodeSurface::CodeSurface(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setUndoRedoEnabled(false);
    setFont(CodeDocument::font());
    setFrameShape(QFrame::NoFrame);
    document()->setDocumentMargin(8);
    setAccessibleName(QStringLiteral("文件内容"));
    formatter_ = new CodeRunFormatter(this);
}

CodeSurface::~CodeSurface() = default;

void CodeSurface::setDocument(const CodeDocument& document) {
    runs_ = document.runs;
    std::stable_sort(runs_.begin(), runs_.end(),
                     [](const CodeRun& a, const CodeRun& b) { return a.start < b.start; });
    runEndsUpTo_.resize(runs_.size());
    qsizetype largest = 0;
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        largest = std::max(largest, runs_[i].end());
        runEndsUpTo_[i] = largest;
    }
    backgrounds_ = document.backgrounds;
    matches_.clear();
    // The formatter follows the text change and formats the blocks as they are made.
    setPlainText(document.text);
}

void CodeSurface::runsIn(qsizetype start, qsizetype end, std::vector<const CodeRun*>& out) const {
    // The first run whose end, or an earlier run's, passes the block's start.
    const auto first = std::upper_bound(runEndsUpTo_.begin(), runEndsUpTo_.end(), start);
    for (auto i = std::size_t(first - runEndsUpTo_.begin()); i < runs_.size() && runs_[i].start < end; ++i) {
        if (runs_[i].end() > start) {
            out.push_back(&runs_[i]);
        }
    }
}

void CodeSurface::setBackgrounds(std::vector<std::optional<DynamicColor>> backgrounds) {
    backgrounds_ = std::move(backgrounds);
    viewport()->update();
}

void CodeSurface::setMatches(std::vector<std::pair<qsizetype, qsizetype>> matches) {
    matches_ = std::move(matches);
    viewport()->update();
}

std::optional<qsizetype> CodeSurface::offsetAt(QPoint point) const {
    QTextBlock block = firstVisibleBlock();
    while (block.isValid()) {
        const QRectF rect = blockGeometry(block);
        if (rect.top() > viewport()->height()) {
            break;
        }
        if (point.y() >= rect.top() && point.y() < rect.bottom()) {
            const QTextLayout* layout = block.layout();
            if (!layout || layout->lineCount() == 0) {
                return std::nullopt;
            }
            for (int i = 0; i < layout->lineCount(); ++i) {
                const QTextLine line = layout->lineAt(i);
                const QRectF lineRect = line.rect().translated(rect.topLeft());
                if (point.y() < lineRect.top() || point.y() >= lineRect.bottom()) {
                    continue;
                }
                const qreal x = point.x() - rect.left();
                if (x < line.x() || x >= line.x() + line.naturalTextWidth()) {
                    return std::nullopt;
                }
                const int column = line.xToCursor(x, QTextLine::CursorOnCharacter);
                return block.position() + column;
            }
            return std::nullopt;
        }
        block = block.next();
    }
    return std::nullopt;
}

QUrl CodeSurface::linkAt(qsizetype offset) const {
    std::vector<const CodeRun*> found;
    runsIn(offset, offset + 1, found);
    for (auto i = found.rbegin(); i != found.rend(); ++i) {
        if ((*i)->link.isValid()) {
            return (*i)->link;
        }
    }
    return QUrl();
}

bool CodeSurface::isFindShortcut(const QKeyEvent* event) {
    const Qt::KeyboardModifiers modifiers =
        event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    return modifiers == Qt::ControlModifier && event->key() == Qt::Key_F;
}

bool CodeSurface::event(QEvent* event) {
    // Claim Ctrl+F before a window shortcut can.
    if (event->type() == QEvent::ShortcutOverride && onFind && isVisible() &&
        isFindShortcut(static_cast<QKeyEvent*>(event))) {
        event->accept();
        return true;
    }
    return QPlainTextEdit::event(event);
}

void CodeSurface::keyPressEvent(QKeyEvent* event) {
    if (onFind && isVisible() && isFindShortcut(event)) {
        onFind();
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void CodeSurface::paintEvent(QPaintEvent* event) {
    {
        QPainter painter(viewport());
        const bool dark = Theme::isDark(palette());
        const int width = viewport()->width();
        const QColor matchColor =
            DynamicColor{QColor(0xFF, 0xE5, 0x00), QColor(0xC8, 0xA0, 0x00, 0x70)}.resolve(dark);
        const qsizetype textLength = document()->characterCount();
        auto match = matches_.begin();
        for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
            const QRectF rect = blockGeometry(block);
            if (rect.top() > viewport()->height()) {
                break;
            }
            const auto index = std::size_t(block.blockNumber());
            if (index < backgrounds_.size() && backgrounds_[index]) {
                painter.fillRect(QRectF(0, rect.top(), width, rect.height()),
                                 backgrounds_[index]->resolve(dark));
            }
            if (matches_.empty() || !block.layout() || block.layout()->lineCount() == 0) {
                continue;
            }
            const qsizetype start = block.position();
            const qsizetype end = start + block.length();
            match = std::lower_bound(match, matches_.end(), start,
                                     [](const auto& m, qsizetype s) { return m.first + m.second <= s; });
            const QTextLine line = block.layout()->lineAt(0);
            for (auto m = match; m != matches_.end() && m->first < end && m->first < textLength; ++m) {
                const qreal left = line.cursorToX(int(std::max(m->first, start) - start));
                const qreal right = line.cursorToX(int(std::min(m->first + m->second, end - 1) - start));
                painter.fillRect(
                    QRectF(rect.left() + left, rect.top(), std::max(right - left, 2.0), rect.height()),
                    matchColor);
            }
        }
    }
    QPlainTextEdit::paintEvent(event);
    if (onPainted) {
        onPainted();
    }
}

void CodeSurface::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    pressPoint_ = event->position().toPoint();
    QPlainTextEdit::mousePressEvent(event);
}

void CodeSurface::mouseReleaseEvent(QMouseEvent* event) {
    QPlainTextEdit::mouseReleaseEvent(event);
    const QPoint point = event->position().toPoint();
    const bool click = pressed_ && event->button() == Qt::LeftButton &&
                       (point - pressPoint_).manhattanLength() <= QApplication::startDragDistance();
    pressed_ = false;
    if (!click || !onLink) {
        return;
    }
    const auto offset = offsetAt(point);
    if (!offset || *offset >= document()->characterCount() - 1) {
        return;
    }
    const QUrl link = linkAt(*offset);
    if (link.isValid()) {
        onLink(link);
    }
}

void CodeSurface::setMarginWidget(QWidget* widget, int width) {
    margin_ = widget;
    marginWidth_ = width;
    setViewportMargins(width, 0, 0, 0);
    if (margin_) {
        const QRect contents = contentsRect();
        margin_->setGeometry(QRect(contents.left(), contents.top(), width, contents.height()));
        margin_->setVisible(width > 0);
    }
}

void CodeSurface::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    if (margin_) {
        const QRect contents = contentsRect();
        margin_->setGeometry(QRect(contents.left(), contents.top(), marginWidth_, contents.height()));
    }
}

void CodeSurface::changeEvent(QEvent* event) {
    QPlainTextEdit::changeEvent(event);
    const bool paletteChanged =
        event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange;
    if (paletteChanged && !runs_.empty()) {
        formatter_->rehighlight();
    }
}

} // namespace vl
