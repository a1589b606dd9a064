#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [asan|release|bench] [extra cmake args...]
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
cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
echo "$dir"
