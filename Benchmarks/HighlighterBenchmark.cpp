// Highlighting throughput of CodeHighlighter::tokens on about 5 MB of real C++ (the Qt headers of
// this machine joined) and on 5 MB of generated JSON, and the code view's cost to show such a
// file: document, show and first paint, then a page down with its repaint.
// The KSyntaxHighlighting reference rate on the same texts comes from Benchmarks/ksh-reference/.
#include "platform/CodeSurface.h"
#include "platform/CodeTextView.h"
#include "review/CodeHighlighter.h"
#include "review/CodeSource.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <random>

namespace {

constexpr qsizetype kSize = 5 * 1024 * 1024;

QString qtHeaders() {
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
            text += QString::fromUtf8(file.readAll());
        }
        if (text.size() >= kSize) {
            break;
        }
    }
    return text.left(kSize);
}

QString generatedJson(bool oneLine) {
    std::mt19937 random(42);
    QString text = QStringLiteral("[");
    const QString separator = oneLine ? QString() : QStringLiteral("\n  ");
    int id = 0;
    while (text.size() < kSize) {
        text += separator + QStringLiteral("{\"id\": %1, \"name\": \"item-%2\", \"price\": %3.%4, \"tags\": "
                                           "[\"a\", \"b\\\"c\"], \"active\": %5, \"note\": null},")
                                .arg(id++)
                                .arg(random() % 100000)
                                .arg(random() % 1000)
                                .arg(random() % 100)
                                .arg(random() % 2 ? QStringLiteral("true") : QStringLiteral("false"));
    }
    text.chop(1);
    text += oneLine ? QStringLiteral("]") : QStringLiteral("\n]\n");
    return text;
}

const QString& cppText() {
    static const QString text = qtHeaders();
    return text;
}

const QString& jsonText() {
    static const QString text = generatedJson(false);
    return text;
}

const QString& jsonLine() {
    static const QString text = generatedJson(true);
    return text;
}

void highlight(benchmark::State& state, const QString& text, vl::CodeLanguage language) {
    std::size_t tokens = 0;
    for (auto _ : state) {
        const auto result = vl::CodeHighlighter::tokens(text, language);
        tokens = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["MB/s"] = benchmark::Counter(double(text.size()) * double(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
    state.counters["tokens"] = double(tokens);
}

void BM_HighlightCpp(benchmark::State& state) {
    highlight(state, cppText(), vl::CodeLanguage::cpp);
}
BENCHMARK(BM_HighlightCpp)->Unit(benchmark::kMillisecond);

void BM_HighlightJson(benchmark::State& state) {
    highlight(state, jsonText(), vl::CodeLanguage::json);
}
BENCHMARK(BM_HighlightJson)->Unit(benchmark::kMillisecond);

// source + show + first paint, then one page down with its repaint.
void viewTimes(benchmark::State& state, const QString& text, vl::CodeLanguage language) {
    double showMs = 0;
    double pageMs = 0;
    for (auto _ : state) {
        vl::CodeTextView view;
        view.resize(1000, 700);
        view.QWidget::show();
        QApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        view.show(vl::CodeSource::document(text, language).document);
        view.textView()->viewport()->repaint();
        showMs += double(timer.nsecsElapsed()) / 1e6;
        timer.restart();
        auto* bar = view.textView()->verticalScrollBar();
        bar->setValue(bar->value() + bar->pageStep());
        view.textView()->viewport()->repaint();
        pageMs += double(timer.nsecsElapsed()) / 1e6;
    }
    state.counters["show_ms"] = showMs / double(state.iterations());
    state.counters["pagedown_ms"] = pageMs / double(state.iterations());
}

void BM_ViewCppFile(benchmark::State& state) {
    viewTimes(state, cppText(), vl::CodeLanguage::cpp);
}
BENCHMARK(BM_ViewCppFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ViewJsonOneLine(benchmark::State& state) {
    viewTimes(state, jsonLine(), vl::CodeLanguage::json);
}
BENCHMARK(BM_ViewJsonOneLine)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // The same texts for the KSyntaxHighlighting reference program that scripts/bench.sh runs next.
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/highlighter-texts");
    QDir().mkpath(folder);
    for (const auto& [name, text] : {std::pair{QStringLiteral("cpp.txt"), &cppText()},
                                     std::pair{QStringLiteral("json.txt"), &jsonText()}}) {
        QFile file(folder + u'/' + name);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            file.write(text->toUtf8());
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
