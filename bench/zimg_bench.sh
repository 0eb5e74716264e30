#!/usr/bin/env bash
# Image-scheme benchmark (bench/zimg_bench.cpp) with its web-view part: 60 covers through
# the `zimg` handler beside curl --parallel, then the same page in a real web view.
# Usage: bench/zimg_bench.sh [build dir]. Starts Xvfb when there is no display.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cmake --build "$build" --target zimg_bench >/dev/null

source scripts/display.sh
ensure_display 150 199
export WEBKIT_DISABLE_DMABUF_RENDERER="${WEBKIT_DISABLE_DMABUF_RENDERER:-1}"
"$build/zimg_bench" --webview
