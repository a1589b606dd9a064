#!/usr/bin/env bash
# The one test command: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test inside the sealed test environment.
# Extra arguments go to ctest (for example: scripts/test.sh -R Shared).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# The build's step-by-step progress is kept out of the way, but a failed build shows why it failed.
build_log=$(mktemp)
trap 'rm -f "$build_log"' EXIT
if ! "$root/scripts/build.sh" asan >"$build_log"; then
    echo "==> The build failed; its last lines:" >&2
    tail -n 80 "$build_log" >&2
    exit 1
fi
# The sanitizers' settings come from test-env.sh.
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox"
cd "$root/build-asan"
"$root/scripts/test-env.sh" ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
