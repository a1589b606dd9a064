#pragma once

#include "platform/CodeDocument.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace vl {

class CodeFindBar;
class CodeGutterView;
class CodeSurface;

// The read-only code view: a text surface without wrapping, a gutter of line numbers or labels,
// per-line backgrounds under the text, a find bar (Ctrl+F), and a callback for clicked links.
class CodeTextView : public QWidget {
    Q_OBJECT
public:
    explicit CodeTextView(QWidget* parent = nullptr);

    // Shows a document, replacing text, labels, backgrounds and line starts.
    void show(const CodeDocument& document);
    using QWidget::show;

    // Marks a zero-based line and scrolls it to the vertical middle; nothing for a line that is not
    // shown. The mark stays until the next document.
    void reveal(qsizetype line);

    // Opens the find bar.
    void showFind();

    std::function<void(const QUrl&)> onLink;

    // The UTF-16 offsets at which the lines of a text start.
    static std::vector<qsizetype> lineStarts(QStringView text);
    std::vector<qsizetype> lineStarts() const;
    // A line's range without its line feed: (location, length).
    std::pair<qsizetype, qsizetype> paragraphRange(qsizetype line) const;

    const std::optional<QStringList>& labels() const { return labels_; }
    // The colour a line's row is filled with: a reveal mark, else the document's background.
    std::optional<DynamicColor> backgroundAt(qsizetype line) const;
    int gutterWidth() const { return gutterWidth_; }

    CodeSurface* textView() const { return surface_; }
    CodeGutterView* gutter() const { return gutter_; }
    CodeFindBar* findBar() const { return findBar_; }

    // The colour a revealed line is marked with.
    static DynamicColor revealColor();

private:
    void layoutGutter();

    CodeSurface* surface_;
    CodeGutterView* gutter_;
    CodeFindBar* findBar_;
    int gutterWidth_ = 40;
    std::optional<QStringList> labels_;
};

} // namespace vl
