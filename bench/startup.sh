#!/usr/bin/env bash
# Start-up benchmark: exec to the page's first answered command and to the store drawn with
# its covers, and the PSS of the process tree with the store shown, for the launcher and
# for a minimal WebKitGTK program drawing the same store from the launcher's recorded
# answers (and, as a floor, the same program with an empty page). See bench/startup.mjs.
# Usage: bench/startup.sh [build dir]
# Starts Xvfb when there is no display and runs inside a D-Bus session of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cmake --build "$build" --target startup_probe minimal_webview zorvane-launcher >/dev/null

source scripts/display.sh
ensure_display 150 199
export WEBKIT_DISABLE_DMABUF_RENDERER="${WEBKIT_DISABLE_DMABUF_RENDERER:-1}"
# The session bus and the accessibility services it starts print their own lines; keep
# the figures readable.
dbus-run-session -- node bench/startup.mjs "$build" 2> >(sed -e '/^dbus-daemon/d' -e '/^SpiRegistry/d' >&2) |
  sed -e '/^SpiRegistry/d'
