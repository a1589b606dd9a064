// libFuzzer target for the terminal engine: arbitrary bytes at arbitrary sizes, interleaved with
// resizes, keys, mouse events and pastes, and every cell read back. A crash, a sanitizer report,
// a broken invariant (trap) or an input that takes too long is a finding.
#include "platform/terminal/TerminalEngine.h"

#include <cstddef>
#include <cstdint>

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void readEverything(const vl::TerminalEngine& engine) {
    std::vector<vl::TerminalEngine::Cell> cells;
    std::vector<int> columns;
    for (int row = -engine.scrollbackCount(); row < engine.rows(); ++row) {
        engine.readRow(row, cells);
        check(int(cells.size()) >= engine.cols());
        if (row >= 0) {
            check(int(cells.size()) == engine.cols());
            // Wide characters stay whole on the screen.
            for (size_t col = 0; col < cells.size(); ++col) {
                if (cells[col].flags & vl::TerminalEngine::Wide) {
                    check(col + 1 < cells.size() && (cells[col + 1].flags & vl::TerminalEngine::WideTail));
                }
                if (cells[col].flags & vl::TerminalEngine::WideTail) {
                    check(col > 0 && (cells[col - 1].flags & vl::TerminalEngine::Wide));
                }
            }
        }
        const QString text = engine.rowText(row, &columns);
        check(size_t(text.size()) == columns.size());
        for (int col = 0; col < int(cells.size()); ++col) {
            (void)engine.cellText(row, col);
        }
    }
    const auto cursor = engine.cursor();
    check(cursor.row >= 0 && cursor.row < engine.rows() && cursor.col >= 0 && cursor.col < engine.cols());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    vl::TerminalEngine engine(1 + data[0] % 50, 1 + data[1] % 130, data[2] % 40);
    size_t output = 0;
    engine.onOutput = [&](const QByteArray& bytes) { output += size_t(bytes.size()); };
    size_t at = 3;
    // Mostly output of the program, in chunks whose lengths the input chooses; a few operation
    // bytes stand for what the user does.
    while (at < size) {
        const uint8_t op = data[at++];
        if (op < 0xf0) {
            const size_t length = std::min<size_t>(size - at, size_t(op % 64) + 1);
            engine.feed(reinterpret_cast<const char*>(data + at), length);
            at += length;
            continue;
        }
        const uint8_t a = at < size ? data[at++] : 0;
        const uint8_t b = at < size ? data[at++] : 0;
        switch (op) {
        case 0xf0:
            engine.resize(1 + a % 60, 1 + b % 140);
            break;
        case 0xf1:
            engine.mouseMove(int(a) - 20, int(b) - 20, Qt::KeyboardModifiers(int(a & 0x0e) << 24));
            break;
        case 0xf2:
            engine.mouseButton(a % 7, b & 1, Qt::KeyboardModifiers(int(b & 0x0e) << 24));
            break;
        case 0xf3:
            engine.keyPress(Qt::Key_Escape + a % 0x40, Qt::KeyboardModifiers(int(b & 0x2e) << 24), {});
            break;
        case 0xf4:
            engine.keyPress(Qt::Key_Space + a % 0x60, Qt::KeyboardModifiers(int(b & 0x2e) << 24),
                            QString(QChar(char16_t(a))));
            break;
        case 0xf5:
            engine.paste(QString::fromUtf8(reinterpret_cast<const char*>(data + at),
                                           qsizetype(std::min<size_t>(size - at, a))));
            break;
        case 0xf6:
            engine.focusChanged(a & 1);
            break;
        case 0xf7:
            readEverything(engine);
            break;
        case 0xf8:
            engine.reset();
            break;
        default:
            engine.feed(reinterpret_cast<const char*>(data + at - 2), 2);
            break;
        }
    }
    (void)engine.takeDamage();
    readEverything(engine);
    return 0;
}
