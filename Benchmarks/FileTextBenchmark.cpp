// Cost of turning a 10 MB legacy-encoded file into text: every candidate encoding converts the
// whole file, and the ones that convert are scored on its beginning.
#include "review/FileText.h"

#include <benchmark/benchmark.h>

#include <unicode/ucnv.h>

namespace {

constexpr qsizetype kSize = 10 * 1000 * 1000;

// Repeats `paragraph` in the encoding to 10 MB.
QByteArray legacyFile(const char* encoding, const QString& paragraph) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(encoding, &status);
    QByteArray encoded(paragraph.size() * 4 + 16, '\0');
    const int32_t length = ucnv_fromUChars(converter, encoded.data(), int32_t(encoded.size()),
                                           reinterpret_cast<const UChar*>(paragraph.utf16()),
                                           int32_t(paragraph.size()), &status);
    ucnv_close(converter);
    if (U_FAILURE(status)) {
        return {};
    }
    encoded.truncate(length);
    QByteArray file;
    file.reserve(kSize + encoded.size());
    while (file.size() < kSize) {
        file += encoded;
    }
    return file;
}

void decode(benchmark::State& state, const char* encoding, const QString& paragraph) {
    const QByteArray file = legacyFile(encoding, paragraph);
    if (file.isEmpty()) {
        state.SkipWithError("the paragraph does not encode");
        return;
    }
    for (auto _ : state) {
        std::optional<QString> text = vl::FileText::decode(file);
        if (!text) {
            state.SkipWithError("the file did not decode");
            break;
        }
        benchmark::DoNotOptimize(text->constData());
    }
    state.SetBytesProcessed(qint64(state.iterations()) * file.size());
}

BENCHMARK_CAPTURE(decode, Windows1252, "windows-1252",
                  QStringLiteral("Copyright © 2008 Müller & Söhne GmbH. It’s 25°C outside — the café’s "
                                 "menu costs £10… “Crème brûlée” • ½ price ± 5 %.\n"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, GB18030, "GB18030",
                  QStringLiteral("// 用户名称：这是一个用于测试的中文文本文件，包含常用的汉字和标点符号。\n"
                                 "int count = 0; // 第二行：代码评审窗口显示工作区文件。\n"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, ShiftJIS, "Shift_JIS",
                  QStringLiteral("// これはテスト用の日本語のテキストファイルです。\n"
                                 "int count = 0; // ファイルを正しく表示できることを確認します。\n"))
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
