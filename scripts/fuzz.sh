#!/usr/bin/env bash
# Builds the libFuzzer target of the terminal engine with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it. Not part of the tests. Needs clang (Debian's clang
# package; install it with apt-get when missing).
# Usage: scripts/fuzz.sh [seconds, default 600] [extra libFuzzer flags...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}; shift || true
command -v clang++ >/dev/null || { echo "clang++ is missing: apt-get install clang" >&2; exit 2; }
out="$root/build-fuzz"
mkdir -p "$out/corpus" "$out/findings"
app="$root/Sources/VantraLoomControlCenter"
flags=(-std=c++20 -O1 -g -fPIC -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$app")
# shellcheck disable=SC2207
qt=($(pkg-config --cflags --libs Qt6Core Qt6Gui))
clang++ "${flags[@]}" "$root/Fuzz/TerminalEngineFuzzer.cpp" "$app/platform/terminal/TerminalEngine.cpp" \
    "$app/platform/terminal/TerminalParser.cpp" "$app/platform/terminal/TerminalInput.cpp" \
    "${qt[@]}" -o "$out/terminal_engine_fuzzer"
# New inputs go to build-fuzz/corpus; the seeds in the repository stay as they are.
cd "$out"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
exec ./terminal_engine_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$out/findings/" "$@" "$out/corpus" "$root/Fuzz/corpus/TerminalEngine"
