#include "platform/CodeTextView.h"

#include "platform/CodeFindBar.h"
#include "platform/CodeGutterView.h"
#include "platform/CodeSurface.h"

#include <QVBoxLayout>

#include <algorithm>

namespace vl {

CodeTextView::CodeTextView(QWidget* parent) : QWidget(parent) {
    surface_ = new CodeSurface(this);
    gutter_ = new CodeGutterView(surface_, surface_);
    findBar_ = new CodeFindBar(surface_, this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(findBar_);
    layout->addWidget(surface_, 1);

    // The gutter sits in the surface's left margin.
    surface_->setMarginWidget(gutter_, gutterWidth_);
    surface_->onFind = [this] { showFind(); };
    surface_->onLink = [this](const QUrl& url) {
        if (onLink) {
            onLink(url);
        }
    };
    // The gutter itself, not this view, is captured: the surface still repaints while the widget
    // tree is torn down.
    CodeGutterView* gutter = gutter_;
    surface_->onPainted = [gutter] { gutter->QWidget::update(); };
}

std::vector<qsizetype> CodeTextView::lineStarts(QStringView text) {
    return CodeSurface::lineStarts(text);
}

std::vector<qsizetype> CodeTextView::lineStarts() const {
    return surface_->lineStarts();
}

std::pair<qsizetype, qsizetype> CodeTextView::paragraphRange(qsizetype line) const {
    const qsizetype location = surface_->lineStart(line);
    return {location, std::max<qsizetype>(0, surface_->lineEnd(line) - location)};
}

std::optional<DynamicColor> CodeTextView::backgroundAt(qsizetype line) const {
    return surface_->backgroundAt(line);
}

DynamicColor CodeTextView::revealColor() {
    // The find-highlight yellow, faint enough to read the line through it.
    return DynamicColor{QColor(0xFF, 0xE6, 0x00), QColor(0xFF, 0xD6, 0x0A)}.withAlpha(0.35);
}

void CodeTextView::show(const CodeDocument& document) {
    labels_ = document.labels;
    surface_->setDocument(document);
    gutter_->update(surface_->lineCount(), labels_);
    gutterWidth_ = (labels_ && labels_->isEmpty()) ? 0 : gutter_->ruleThickness();
    layoutGutter();
    findBar_->refresh();
    if (document.focusLine) {
        reveal(*document.focusLine);
    }
    surface_->viewport()->update();
    gutter_->QWidget::update();
}

void CodeTextView::reveal(qsizetype line) {
    if (line < 0 || line >= surface_->lineCount()) {
        return;
    }
    // The mark is kept beside the document's backgrounds, not by growing them to every line.
    surface_->mark(line, revealColor());
    const qsizetype start = surface_->lineStart(line);
    surface_->setSelection(start, start);
    surface_->scrollToMiddle(start);
    surface_->viewport()->update();
    gutter_->QWidget::update();
}

void CodeTextView::showFind() {
    findBar_->open();
}

void CodeTextView::layoutGutter() {
    surface_->setMarginWidget(gutter_, gutterWidth_);
}

} // namespace vl
