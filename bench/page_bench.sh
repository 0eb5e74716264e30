#!/usr/bin/env bash
# Page benchmark: exec to the store drawn from the cache and from the live home page, and
# a browse page of 30 cards, in fixtures mode without latency. Usage: bench/page_bench.sh
# [build dir]. Starts Xvfb when there is no display and runs inside a D-Bus session of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cmake --build "$build" --target zorvane-launcher >/dev/null

cleanup() { [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 150 199); do
    [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ] && continue
    Xvfb ":${n}" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X${n}" ] && break; sleep 0.1; done
    export DISPLAY=":${n}"
    break
  done
fi
export WEBKIT_DISABLE_DMABUF_RENDERER="${WEBKIT_DISABLE_DMABUF_RENDERER:-1}"
node bench/page_bench.mjs "$build"
