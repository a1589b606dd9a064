#include "Support/Snapshot.h"
#include "Support/TestImages.h"
#include "platform/CodeFindBar.h"
#include "platform/CodeTextView.h"
#include "review/CodeSource.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

using vl::CodeLanguage;
using vl::CodeSource;
using vl::CodeTextView;
using vl::test::darkPalette;

namespace {

const char* cppSample = R"(#include <vector>
#include "review/Scanner.h"

namespace vl {

// Counts the words of a line that the scanner would colour.
template <typename T>
class Counter final {
public:
    explicit Counter(std::vector<T> items) : items_(std::move(items)) {}

    size_t count(const QString& text) const {
        size_t total = 0;
        for (const auto& item : items_) {
            if (text.contains(item)) { // a literal match
                total += 1;
            }
        }
        return total * 0x10 + 3.5e2;
    }

private:
    std::vector<T> items_;
    const char* name_ = "counter\n";
};

} // namespace vl
)";

const char* markdownSample = R"(# Review notes

Some **bold** text, `inline code` and a [link](https://example.com).

- first item
- second item

```cpp
int main() {
    return 0; // done
}
```

> A quotation.
)";

// Renders only when a folder is named: screenshots are for looking at, not for comparing.
void render(CodeTextView& view, const QString& name) {
    vltest::saveSnapshot(view, name);
}

} // namespace

TEST(CodeViewScreenshots, CppWithFindAndRevealAndMarkdown) {
    for (const bool dark : {false, true}) {
        CodeTextView view;
        if (dark) {
            view.setPalette(darkPalette());
        }
        view.resize(760, 460);
        view.QWidget::show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.show(CodeSource::document(cppSample, CodeLanguage::cpp, 14).document);
        view.showFind();
        QTest::keyClicks(view.findBar()->field(), "items");
        QApplication::processEvents();
        render(view, dark ? "code-cpp-dark" : "code-cpp-light");

        view.findBar()->close();
        view.show(CodeSource::document(markdownSample, CodeLanguage::markdown).document);
        QApplication::processEvents();
        render(view, dark ? "code-markdown-dark" : "code-markdown-light");
    }
}
