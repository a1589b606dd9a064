#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [asan|release|bench] [extra cmake args...]
# Says what it does on standard error; the build tool's own progress goes to standard output (one
# updating line on a terminal, a line per step elsewhere).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}; shift || true
# Paths below the source tree are hashed relative to it, so other checkouts share cached objects.
export CCACHE_BASEDIR="$root"
case "$kind" in
    asan)    dir="$root/build-asan";    args=(-DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON -DVL_BUILD_TESTS=ON) ;;
    release) dir="$root/build-release"; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_BUILD_TESTS=OFF) ;;
    bench)   dir="$root/build-bench";   args=(-DCMAKE_BUILD_TYPE=Release -DVL_BUILD_TESTS=OFF -DVL_BUILD_BENCHMARKS=ON) ;;
    *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
say() { printf '==> %s\n' "$*" >&2; }

first=1
[ -f "$dir/build.ninja" ] && first=0
if [ $first -eq 1 ]; then
    say "Configuring the $kind build in $dir"
else
    say "Checking the $kind build's configuration in $dir"
fi
cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" "$@" >/dev/null
if [ $first -eq 1 ]; then
    say "Building everything on $(nproc) cores; a first build takes several minutes"
else
    say "Building what changed"
fi
cmake --build "$dir" --parallel "$(nproc)"
