#pragma once

#include <QAccessibleWidget>

namespace vl {

class CodeSurface;

// What assistive technology reads of a code surface: a read-only multi-line text with its caret and
// selection, read whole, by line (a line ends at its line feed, which belongs to it), word or
// character. Every answer comes from the surface's own text and line index, so a query about one
// line of a document of millions of lines costs that line, not the document.
class CodeSurfaceAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit CodeSurfaceAccessible(CodeSurface* surface);

    // Lets QAccessible give every code surface this interface (again after the application's
    // factories were cleared); installing it twice does no harm.
    static void install();

    QString text(QAccessible::Text type) const override;
    QAccessible::State state() const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                             int* endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                            int* endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                         int* endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

private:
    CodeSurface* surface() const;
    // The item before (-1), at (0) or after (1) an offset.
    QString item(int which, int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                 int* endOffset) const;
};

} // namespace vl
