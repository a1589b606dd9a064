#pragma once

#include "platform/CodeDocument.h"

#include <QPlainTextEdit>
#include <QTextBlock>

#include <functional>
#include <optional>
#include <vector>

namespace vl {

class CodeRunFormatter;

// The read-only text surface of the code view: plain text laid out without wrapping, with the
// document's runs applied to the blocks Qt lays out (never a formatted copy of the whole text),
// line backgrounds and find matches painted under the text, and link clicks reported.
class CodeSurface : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit CodeSurface(QWidget* parent = nullptr);
    ~CodeSurface() override;

    // Replaces the text and its runs, backgrounds and matches.
    void setDocument(const CodeDocument& document);
    const std::vector<CodeRun>& runs() const { return runs_; }

    void setBackgrounds(std::vector<std::optional<DynamicColor>> backgrounds);
    const std::vector<std::optional<DynamicColor>>& backgrounds() const { return backgrounds_; }

    // Ranges painted as find matches (location, length), ascending.
    void setMatches(std::vector<std::pair<qsizetype, qsizetype>> matches);
    const std::vector<std::pair<qsizetype, qsizetype>>& matches() const { return matches_; }

    // The text offset under a viewport point, or none beside or below the text.
    std::optional<qsizetype> offsetAt(QPoint viewportPoint) const;
    // The link of the run at an offset; an invalid URL when there is none.
    QUrl linkAt(qsizetype offset) const;

    // Layout queries for the gutter and the view, in viewport coordinates.
    QTextBlock firstVisible() const { return firstVisibleBlock(); }
    QRectF blockGeometry(const QTextBlock& block) const {
        return blockBoundingGeometry(block).translated(contentOffset());
    }

    // A widget drawn in a left margin of the given width beside the text (the gutter).
    void setMarginWidget(QWidget* widget, int width);
    int marginWidth() const { return marginWidth_; }

    // Ctrl+F (exactly Ctrl, no Shift or Alt) goes here instead of to the text.
    std::function<void()> onFind;
    // A click on a link run.
    std::function<void(const QUrl&)> onLink;
    // Repainted lines: the gutter follows.
    std::function<void()> onPainted;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class CodeRunFormatter;
    static bool isFindShortcut(const QKeyEvent* event);
    // The runs that may touch [start, end), in application order.
    void runsIn(qsizetype start, qsizetype end, std::vector<const CodeRun*>& out) const;

    std::vector<CodeRun> runs_;          // sorted by start (stable)
    std::vector<qsizetype> runEndsUpTo_; // the largest run end among runs_[0...i]
    std::vector<std::optional<DynamicColor>> backgrounds_;
    std::vector<std::pair<qsizetype, qsizetype>> matches_;
    CodeRunFormatter* formatter_ = nullptr;
    QWidget* margin_ = nullptr;
    int marginWidth_ = 0;
    QPoint pressPoint_;
    bool pressed_ = false;
};

} // namespace vl
