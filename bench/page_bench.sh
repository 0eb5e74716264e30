#!/usr/bin/env bash
# Page benchmark: exec to the store drawn from the cache and from the live home page, and
# a browse page of 30 cards, in fixtures mode without latency. Usage: bench/page_bench.sh
# [build dir]. Starts Xvfb when there is no display and runs inside a D-Bus session of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cmake --build "$build" --target zorvane-launcher >/dev/null

source scripts/display.sh
ensure_display 150 199
export WEBKIT_DISABLE_DMABUF_RENDERER="${WEBKIT_DISABLE_DMABUF_RENDERER:-1}"
node bench/page_bench.mjs "$build"
