#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [asan|release|release-tests|bench] [extra cmake args...]
# release-tests: the tests in an optimised build without sanitizers, where timing and address reuse
# differ from the test command's build.
# Says what it does on standard error; the build tool's own progress goes to standard output (one
# updating line on a terminal, a line per step elsewhere).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}; shift || true
# Paths below the source tree are hashed relative to it, and the build folder's own path not at all
# (debug builds would hash it), so other checkouts share cached objects.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
case "$kind" in
    asan)    dir="$root/build-asan";    args=(-DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON -DVL_BUILD_TESTS=ON) ;;
    release) dir="$root/build-release"; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_BUILD_TESTS=OFF) ;;
    release-tests) dir="$root/build-release-tests"; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_BUILD_TESTS=ON) ;;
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
