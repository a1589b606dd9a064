#include "platform/CodeSurfaceAccessible.h"

#include "platform/CodeSurface.h"

#include <algorithm>
#include <climits>
#include <optional>

namespace vl {

namespace {

// Qt's own rules for characters, words and sentences, run over a piece of the text. They read the
// whole text they are given, so they get only the neighbourhood of the offset asked about.
class Excerpt final : public QAccessibleTextInterface {
public:
    explicit Excerpt(QString text) : text_(std::move(text)) {}

    void selection(int, int* startOffset, int* endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override {
        return text_.mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(text_.size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = offset;
        return {};
    }

private:
    QString text_;
};

// How far on either side of an offset a character, word or sentence is looked for.
constexpr qsizetype excerptReach = 1024;

QAccessibleInterface* accessibleFor(const QString& className, QObject* object) {
    if (object && object->isWidgetType() &&
        className == QLatin1StringView(CodeSurface::staticMetaObject.className())) {
        return new CodeSurfaceAccessible(static_cast<CodeSurface*>(object));
    }
    return nullptr;
}

// An offset as assistive technology passes it, where -1 stands for the end of the text and -2 for
// the caret; none for any other offset outside the text.
std::optional<qsizetype> resolved(const CodeSurface& surface, int offset) {
    const qsizetype size = surface.text().size();
    const qsizetype at = offset == -2 ? surface.cursorPosition() : offset == -1 ? size : offset;
    if (at < 0 || at > size) {
        return std::nullopt;
    }
    return at;
}

} // namespace

CodeSurfaceAccessible::CodeSurfaceAccessible(CodeSurface* surface)
    : QAccessibleWidget(surface, QAccessible::EditableText) {}

void CodeSurfaceAccessible::install() {
    QAccessible::installFactory(&accessibleFor);
}

CodeSurface* CodeSurfaceAccessible::surface() const {
    return static_cast<CodeSurface*>(widget());
}

QString CodeSurfaceAccessible::text(QAccessible::Text type) const {
    return QAccessibleWidget::text(type);
}

QAccessible::State CodeSurfaceAccessible::state() const {
    QAccessible::State state = QAccessibleWidget::state();
    state.readOnly = true;
    state.multiLine = true;
    state.selectableText = true;
    return state;
}

void* CodeSurfaceAccessible::interface_cast(QAccessible::InterfaceType type) {
    if (type == QAccessible::TextInterface) {
        return static_cast<QAccessibleTextInterface*>(this);
    }
    return QAccessibleWidget::interface_cast(type);
}

// ---- selection and caret --------------------------------------------------------------------------

void CodeSurfaceAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const {
    *startOffset = *endOffset = 0;
    if (selectionIndex == 0 && selectionCount() == 1) {
        *startOffset = int(surface()->selectionStart());
        *endOffset = int(surface()->selectionEnd());
    }
}

int CodeSurfaceAccessible::selectionCount() const {
    return surface()->selectionStart() < surface()->selectionEnd() ? 1 : 0;
}

void CodeSurfaceAccessible::addSelection(int startOffset, int endOffset) {
    // The surface has one selection: a new one takes its place.
    setSelection(0, startOffset, endOffset);
}

void CodeSurfaceAccessible::removeSelection(int selectionIndex) {
    if (selectionIndex == 0) {
        const qsizetype caret = surface()->cursorPosition();
        surface()->setSelection(caret, caret);
    }
}

void CodeSurfaceAccessible::setSelection(int selectionIndex, int startOffset, int endOffset) {
    if (selectionIndex == 0) {
        surface()->setSelection(startOffset, endOffset);
    }
}

int CodeSurfaceAccessible::cursorPosition() const {
    return int(surface()->cursorPosition());
}

void CodeSurfaceAccessible::setCursorPosition(int position) {
    surface()->setSelection(position, position);
    surface()->ensureVisible(surface()->cursorPosition());
}

// ---- text -------------------------------------------------------------------------------------------

int CodeSurfaceAccessible::characterCount() const {
    return int(std::min<qsizetype>(surface()->text().size(), INT_MAX));
}

QString CodeSurfaceAccessible::text(int startOffset, int endOffset) const {
    const QString& all = surface()->text();
    const qsizetype from = std::clamp<qsizetype>(startOffset, 0, all.size());
    const qsizetype to = endOffset < 0 ? all.size() : std::clamp<qsizetype>(endOffset, from, all.size());
    return all.mid(from, to - from);
}

QString CodeSurfaceAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                                int* startOffset, int* endOffset) const {
    return item(-1, offset, boundaryType, startOffset, endOffset);
}

QString CodeSurfaceAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                            int* startOffset, int* endOffset) const {
    return item(0, offset, boundaryType, startOffset, endOffset);
}

QString CodeSurfaceAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                               int* startOffset, int* endOffset) const {
    return item(1, offset, boundaryType, startOffset, endOffset);
}

QString CodeSurfaceAccessible::item(int which, int offset, QAccessible::TextBoundaryType boundaryType,
                                    int* startOffset, int* endOffset) const {
    *startOffset = *endOffset = -1;
    const CodeSurface& shown = *surface();
    const QString& all = shown.text();
    const std::optional<qsizetype> at = resolved(shown, offset);
    if (!at) {
        return {};
    }
    switch (boundaryType) {
    case QAccessible::LineBoundary:
    case QAccessible::ParagraphBoundary: {
        // Lines do not wrap, so a line and a paragraph are the same: up to and with the line feed.
        const qsizetype line = shown.lineOf(*at) + which;
        if (line < 0 || line >= shown.lineCount()) {
            return {};
        }
        const qsizetype from = shown.lineStart(line);
        const qsizetype end = shown.lineEnd(line);
        const qsizetype to = end < all.size() ? end + 1 : end;
        *startOffset = int(from);
        *endOffset = int(to);
        return all.mid(from, to - from);
    }
    case QAccessible::NoBoundary:
        if (which != 0) {
            return {};
        }
        *startOffset = 0;
        *endOffset = characterCount();
        return all;
    default: {
        qsizetype from = std::max<qsizetype>(0, *at - excerptReach);
        if (from > 0 && all[from].isLowSurrogate()) {
            --from;
        }
        const qsizetype to = std::min(all.size(), *at + excerptReach);
        const Excerpt excerpt(all.mid(from, to - from));
        const int within = int(*at - from);
        int start = -1;
        int end = -1;
        const QString found = which < 0   ? excerpt.textBeforeOffset(within, boundaryType, &start, &end)
                              : which > 0 ? excerpt.textAfterOffset(within, boundaryType, &start, &end)
                                          : excerpt.textAtOffset(within, boundaryType, &start, &end);
        if (start >= 0 && end >= 0) {
            *startOffset = int(from + start);
            *endOffset = int(from + end);
        }
        return found;
    }
    }
}

QString CodeSurfaceAccessible::attributes(int offset, int* startOffset, int* endOffset) const {
    // The colours of the highlighting carry no meaning of their own to report.
    *startOffset = *endOffset = offset;
    return {};
}

// ---- geometry ---------------------------------------------------------------------------------------

QRect CodeSurfaceAccessible::characterRect(int offset) const {
    CodeSurface* shown = surface();
    const QString& all = shown->text();
    if (offset < 0 || offset > all.size()) {
        return {};
    }
    const QRectF caret = shown->offsetRect(offset);
    qreal width = caret.width();
    if (offset < all.size() && all[offset] != u'\n') {
        const qsizetype next = offset + (all[offset].isHighSurrogate() && offset + 1 < all.size() ? 2 : 1);
        width = std::max<qreal>(1, shown->offsetRect(next).left() - caret.left());
    }
    const QRect local = QRectF(caret.left(), caret.top(), width, caret.height()).toAlignedRect();
    return QRect(shown->viewport()->mapToGlobal(local.topLeft()), local.size());
}

int CodeSurfaceAccessible::offsetAtPoint(const QPoint& point) const {
    const CodeSurface* shown = surface();
    const std::optional<qsizetype> found = shown->offsetAt(shown->viewport()->mapFromGlobal(point));
    return found ? int(*found) : -1;
}

void CodeSurfaceAccessible::scrollToSubstring(int startIndex, int endIndex) {
    CodeSurface* shown = surface();
    shown->ensureVisible(std::clamp<qsizetype>(endIndex, 0, shown->text().size()));
    shown->ensureVisible(std::clamp<qsizetype>(startIndex, 0, shown->text().size()));
}

} // namespace vl
