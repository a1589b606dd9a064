#!/usr/bin/env bash
# The one test command: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test inside the sealed test environment.
# Extra arguments go to ctest (for example: scripts/test.sh -R Shared).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" asan >/dev/null
# The sanitizers' settings come from test-env.sh.
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox"
cd "$root/build-asan"
"$root/scripts/test-env.sh" ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
