#!/usr/bin/env bash
# The one test command: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test inside the sealed test environment.
# Extra arguments go to ctest (for example: scripts/test.sh -R Shared).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" asan >/dev/null
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox"
cd "$root/build-asan"
"$root/scripts/test-env.sh" ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
