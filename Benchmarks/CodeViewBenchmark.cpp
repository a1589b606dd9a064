// The code view's cost to show a 4,000,000-unit text of every shape a file can have (one line;
// only line feeds; two-character lines; ordinary source lines; the same with CR LF), beside the
// highlighter's cost on the same text, which is the yardstick: showing should take at most twice
// as long as colouring. Also one page down with its repaint, and the memory the shown document
// and view hold, against the text's size in UTF-8.
#include "platform/CodeSurface.h"
#include "platform/CodeTextView.h"
#include "review/CodeHighlighter.h"
#include "review/CodeSource.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <random>

namespace {

constexpr qsizetype kSize = 4'000'000;

QString qtHeaders(const QString& lineEnd) {
    QString text;
    QDirIterator it(QStringLiteral("/usr/include/x86_64-linux-gnu/qt6"), {QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    QStringList paths;
    while (it.hasNext()) {
        paths << it.next();
    }
    paths.sort();
    for (const QString& path : paths) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            QString part = QString::fromUtf8(file.readAll());
            if (lineEnd != u"\n") {
                part.replace(u'\n', lineEnd);
            }
            text += part;
        }
        if (text.size() >= kSize) {
            break;
        }
    }
    return text.left(kSize);
}

QString jsonLine() {
    std::mt19937 random(42);
    QString text = QStringLiteral("[");
    int id = 0;
    while (text.size() < kSize) {
        text += QStringLiteral("{\"id\": %1, \"name\": \"item-%2\", \"price\": %3.%4, \"active\": %5},")
                    .arg(id++)
                    .arg(random() % 100000)
                    .arg(random() % 1000)
                    .arg(random() % 100)
                    .arg(random() % 2 ? QStringLiteral("true") : QStringLiteral("false"));
    }
    text.truncate(kSize - 1);
    return text + u']';
}

struct Shape {
    const char* name;
    vl::CodeLanguage language;
    QString text;
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = [] {
        std::vector<Shape> list;
        list.push_back({"one_line", vl::CodeLanguage::json, jsonLine()});
        list.push_back({"line_feeds", vl::CodeLanguage::cpp, QString(kSize, u'\n')});
        QString twoChar;
        twoChar.reserve(kSize);
        while (twoChar.size() < kSize) {
            twoChar += QStringLiteral("a\n");
        }
        list.push_back({"two_char_lines", vl::CodeLanguage::cpp, twoChar});
        list.push_back({"source_lines", vl::CodeLanguage::cpp, qtHeaders(QStringLiteral("\n"))});
        list.push_back({"crlf_lines", vl::CodeLanguage::cpp, qtHeaders(QStringLiteral("\r\n"))});
        return list;
    }();
    return all;
}

std::size_t allocated() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

double since(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

// Per iteration, interleaved on the same text: the highlighter's tokens (the yardstick), then
// document + show + first paint, then page downs with their repaints.
void BM_ShowShape(benchmark::State& state) {
    const Shape& shape = shapes()[std::size_t(state.range(0))];
    state.SetLabel(shape.name);
    std::vector<double> tokens;
    std::vector<double> shows;
    std::vector<double> pages;
    double added = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const auto list = vl::CodeHighlighter::tokens(shape.text, shape.language);
        benchmark::DoNotOptimize(list.data());
        tokens.push_back(since(timer));

        auto view = std::make_unique<vl::CodeTextView>();
        view->resize(1000, 700);
        view->QWidget::show();
        QApplication::processEvents();
        auto* surface = static_cast<QAbstractScrollArea*>(view->textView());
        const std::size_t before = allocated();
        // The files window hands over a text it has just decoded and holds nowhere else.
        QString fresh = shape.text;
        fresh.detach();
        timer.restart();
        auto document = std::make_unique<vl::CodeSource::Result>(
            vl::CodeSource::document(std::move(fresh), shape.language));
        view->show(document->document);
        surface->viewport()->repaint();
        shows.push_back(since(timer));
        added = double(allocated()) - double(before);

        QScrollBar* bar = surface->verticalScrollBar();
        QScrollBar* across = surface->horizontalScrollBar();
        for (int page = 0; page < 5; ++page) {
            timer.restart();
            if (bar->maximum() > 0) {
                bar->setValue(bar->value() + bar->pageStep());
            } else {
                across->setValue(across->value() + across->pageStep());
            }
            surface->viewport()->repaint();
            pages.push_back(since(timer));
        }
        view.reset();
        document.reset();
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double utf8 = double(shape.text.toUtf8().size());
    state.counters["tokens_ms"] = median(tokens);
    state.counters["show_ms"] = median(shows);
    state.counters["show_per_tokens"] = median(shows) / median(tokens);
    state.counters["pagedown_ms"] = median(pages);
    state.counters["added_MB"] = added / 1e6;
    state.counters["added_per_utf8"] = added / utf8;
}
BENCHMARK(BM_ShowShape)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // Fonts and glyph caches are made once per process, not per text.
    {
        vl::CodeTextView warm;
        warm.resize(1000, 700);
        warm.QWidget::show();
        warm.show(
            vl::CodeSource::document(QStringLiteral("int x = 1; // warm\n\"a\"\n"), vl::CodeLanguage::cpp)
                .document);
        static_cast<QAbstractScrollArea*>(warm.textView())->viewport()->repaint();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
