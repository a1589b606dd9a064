#pragma once

#include <QStringList>
#include <QWidget>

#include <optional>

namespace vl {

class CodeSurface;

// The code view's left margin: line numbers, or the document's own per-line labels, drawn for the
// visible lines only.
class CodeGutterView : public QWidget {
public:
    CodeGutterView(CodeSurface* surface, QWidget* parent);

    // Sizes the gutter for the widest label, or for the line count (at least two digits).
    void update(qsizetype lineCount, std::optional<QStringList> labels);
    int ruleThickness() const { return ruleThickness_; }
    const std::optional<QStringList>& labels() const { return labels_; }
    // The label drawn for a line index.
    QString labelFor(qsizetype line) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CodeSurface* surface_;
    std::optional<QStringList> labels_;
    int ruleThickness_ = 40;
};

} // namespace vl
