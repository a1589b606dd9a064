#!/usr/bin/env bash
# Runs a command inside a sealed test environment: a temporary home folder (HOME and the XDG
# folders), a private D-Bus session bus with gnome-keyring's Secret Service unlocked, and an Xvfb
# display. Nothing the tests do reaches the user's own keyring, settings, files or desktop.
set -euo pipefail

if [ "${1:-}" = "--inner" ]; then
    shift
    # Inside the private bus: create and unlock a throw-away login keyring (its password only
    # guards this temporary folder; gnome-keyring will not make a default keyring without one).
    keyring_env=$(printf 'vantraloom-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null || true)
    if [ -n "$keyring_env" ]; then export $keyring_env; fi
    exec "$@"
fi

sandbox=$(mktemp -d /tmp/vantraloom-test.XXXXXX)
xvfb_pid=""
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$sandbox"
}
trap cleanup EXIT INT TERM

export HOME="$sandbox/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_STATE_HOME="$HOME/.local/state" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$sandbox/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS SSH_AUTH_SOCK GNOME_KEYRING_CONTROL

# Xvfb picks a free display number and writes it to the descriptor we hand it.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -auth /dev/null \
    3>"$sandbox/display" >"$sandbox/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 1 200); do
    display=$(tr -dc '0-9' <"$sandbox/display" 2>/dev/null || true)
    [ -n "$display" ] && break
    sleep 0.05
done
if [ -z "$display" ]; then echo "Xvfb did not start" >&2; cat "$sandbox/xvfb.log" >&2; exit 1; fi
export DISPLAY=":$display"

# The test command's sanitizer settings, unless given: a test executable run through here reports
# as it does there (no leak reports from the libraries' own caches; the first undefined behaviour
# stops it).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Chromium refuses to start its sandbox as root and ends the first web view instead; the test
# command turns the sandbox off for that reason, and so does this, so one test executable run
# through here behaves as under the test command.
if [ "$(id -u)" = 0 ]; then
    case " ${QTWEBENGINE_CHROMIUM_FLAGS:-} " in
        *" --no-sandbox "*) ;;
        *) export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:+$QTWEBENGINE_CHROMIUM_FLAGS }--no-sandbox" ;;
    esac
fi

dbus-run-session -- "$0" --inner "$@"
