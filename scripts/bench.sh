#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them all (or those named: scripts/bench.sh Codec).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/setup.sh" "$root/scripts/packages-bench.txt"
"$root/scripts/build.sh" bench >/dev/null
for exe in "$root"/build-bench/bench_*; do
    [ -f "$exe" ] && [ -x "$exe" ] || continue   # skips CMake's *_autogen folders
    name=$(basename "$exe"); name=${name#bench_}
    if [ $# -gt 0 ] && [[ ! " $* " == *" $name "* ]]; then continue; fi
    echo "== $name"
    if { [ "$name" = TerminalBenchmark ] || [ "$name" = TerminalSessionBenchmark ]; } && command -v xvfb-run >/dev/null; then
        # The view and the windows paint to an X server here, as the real terminals they are
        # measured against do, and are composited as on a desktop without a GPU.
        QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1920x1200x24" "$exe" --benchmark_counters_tabular=true
        continue
    fi
    if [ "$name" = LaunchBenchmark ] && command -v xvfb-run >/dev/null; then
        # Programs start on an X server inside a session bus, as on a desktop.
        xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- "$exe" --benchmark_counters_tabular=true
        continue
    fi
    QT_QPA_PLATFORM=offscreen "$exe" --benchmark_counters_tabular=true
done

# The highlighter's yardstick: KSyntaxHighlighting (Qt 5) on the texts the highlighter benchmark wrote.
texts="$root/build-bench/highlighter-texts"
if [ -f "$texts/cpp.txt" ] && { [ $# -eq 0 ] || [[ " $* " == *" HighlighterBenchmark "* ]]; }; then
    cmake -S "$root/Benchmarks/ksh-reference" -B "$root/build-bench/ksh-reference" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$root/build-bench/ksh-reference" >/dev/null
    echo "== ksh-reference"
    "$root/build-bench/ksh-reference/ksh-reference" "C++" "$texts/cpp.txt" 3
    "$root/build-bench/ksh-reference/ksh-reference" "JSON" "$texts/json.txt" 3
fi
