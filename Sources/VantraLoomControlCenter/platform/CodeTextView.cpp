#include "platform/CodeTextView.h"

#include "platform/CodeFindBar.h"
#include "platform/CodeGutterView.h"
#include "platform/CodeSurface.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>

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
    connect(surface_, &QPlainTextEdit::updateRequest, gutter, [gutter] { gutter->QWidget::update(); });
}

std::vector<qsizetype> CodeTextView::lineStarts(QStringView text) {
    std::vector<qsizetype> starts{0};
    const std::u16string_view units(reinterpret_cast<const char16_t*>(text.utf16()),
                                    std::size_t(text.size()));
    std::size_t from = 0;
    while (true) {
        const std::size_t feed = units.find(u'\n', from);
        if (feed == std::u16string_view::npos) {
            break;
        }
        starts.push_back(qsizetype(feed + 1));
        if (feed + 1 >= units.size()) {
            break;
        }
        from = feed + 1;
    }
    return starts;
}

std::pair<qsizetype, qsizetype> CodeTextView::paragraphRange(qsizetype line) const {
    const qsizetype location = lineStarts_[std::size_t(line)];
    const qsizetype end = std::size_t(line) + 1 < lineStarts_.size()
                              ? lineStarts_[std::size_t(line) + 1] - 1
                              : surface_->document()->characterCount() - 1;
    return {location, std::max<qsizetype>(0, end - location)};
}

const std::vector<std::optional<DynamicColor>>& CodeTextView::backgrounds() const {
    return surface_->backgrounds();
}

DynamicColor CodeTextView::revealColor() {
    // The find-highlight yellow, faint enough to read the line through it.
    return DynamicColor{QColor(0xFF, 0xE6, 0x00), QColor(0xFF, 0xD6, 0x0A)}.withAlpha(0.35);
}

void CodeTextView::show(const CodeDocument& document) {
    labels_ = document.labels;
    surface_->setDocument(document);
    lineStarts_ = lineStarts(document.text);
    gutter_->update(qsizetype(lineStarts_.size()), labels_);
    gutterWidth_ = (labels_ && labels_->isEmpty()) ? 0 : gutter_->ruleThickness();
    layoutGutter();

    surface_->setTextCursor(QTextCursor(surface_->document()));
    surface_->verticalScrollBar()->setValue(0);
    surface_->horizontalScrollBar()->setValue(0);
    findBar_->refresh();
    if (document.focusLine) {
        reveal(*document.focusLine);
    }
    surface_->viewport()->update();
    gutter_->QWidget::update();
}

void CodeTextView::reveal(qsizetype line) {
    if (line < 0 || line >= qsizetype(lineStarts_.size())) {
        return;
    }
    auto backgrounds = surface_->backgrounds();
    if (qsizetype(backgrounds.size()) < qsizetype(lineStarts_.size())) {
        backgrounds.resize(lineStarts_.size());
    }
    backgrounds[std::size_t(line)] = revealColor();
    surface_->setBackgrounds(std::move(backgrounds));

    QTextCursor cursor(surface_->document());
    cursor.setPosition(int(lineStarts_[std::size_t(line)]));
    surface_->setTextCursor(cursor);
    scrollLineToMiddle(line);
    surface_->viewport()->update();
    gutter_->QWidget::update();
}

void CodeTextView::scrollLineToMiddle(qsizetype line) {
    // Without wrapping one block is one line, and the vertical scroll value counts lines.
    const QTextBlock block = surface_->document()->findBlockByNumber(int(line));
    const qreal lineHeight = std::max<qreal>(1, surface_->blockGeometry(block).height());
    const int visibleLines = int(surface_->viewport()->height() / lineHeight);
    surface_->verticalScrollBar()->setValue(int(std::max<qsizetype>(0, line - visibleLines / 2)));
    surface_->horizontalScrollBar()->setValue(0);
}

void CodeTextView::showFind() {
    findBar_->open();
}

void CodeTextView::layoutGutter() {
    surface_->setMarginWidget(gutter_, gutterWidth_);
}

} // namespace vl
