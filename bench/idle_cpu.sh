#!/usr/bin/env bash
# Idle CPU benchmark: the launcher's process tree on the store page in fixtures mode, as %
# of one core over 30 s, with its window active, with another window active and minimized,
# beside the minimal WebKitGTK program showing the same store. See bench/idle_cpu.mjs.
# Usage: bench/idle_cpu.sh [build dir]
# Runs on an Xvfb display of its own with a window manager (openbox), since activating and
# minimizing windows needs one, inside a D-Bus session of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cmake --build "$build" --target startup_probe minimal_webview zorvane-launcher >/dev/null

unset DISPLAY
source scripts/display.sh
ensure_display 200 249
openbox >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null || true; stop_display' EXIT
export WEBKIT_DISABLE_DMABUF_RENDERER="${WEBKIT_DISABLE_DMABUF_RENDERER:-1}"
dbus-run-session -- node bench/idle_cpu.mjs "$build" 2> >(sed -e '/^dbus-daemon/d' -e '/^SpiRegistry/d' >&2) |
  sed -e '/^SpiRegistry/d'
