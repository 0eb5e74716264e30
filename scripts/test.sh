#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite (unit, page, end to end).
# Starts Xvfb when there is no display and a D-Bus session bus when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

cleanup() { [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 140); do
    [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ] && continue
    Xvfb ":${n}" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X${n}" ] && break; sleep 0.1; done
    export DISPLAY=":${n}"
    break
  done
fi
export WEBKIT_DISABLE_DMABUF_RENDERER=1
jobs=$(nproc)
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  dbus-run-session -- ctest --test-dir build --output-on-failure -j"$jobs" "$@"
else
  ctest --test-dir build --output-on-failure -j"$jobs" "$@"
fi
