#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application, saying what it does at each step;
# the build shows its own progress (a first build takes several minutes, later ones seconds).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
say() { printf '==> %s\n' "$*" >&2; }

say "Checking the Debian packages the build needs (missing ones are installed with apt-get)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release
say "Starting VantraLoom"
exec "$root/build-release/VantraLoomControlCenter" "$@"
