#!/usr/bin/env bash
# Memory benchmark: the growth of the launcher's process-tree RSS while it downloads a
# 1 GiB build over loopback and installs it, beside the peak RSS of `curl -o` then
# `bsdtar -xf` of the same file. See bench/install_rss.mjs. Usage: bench/install_rss.sh
# [build dir]. Starts Xvfb when there is no display.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cmake --build "$build" --target zorvane-launcher >/dev/null

source scripts/display.sh
ensure_display 150 199
export WEBKIT_DISABLE_DMABUF_RENDERER="${WEBKIT_DISABLE_DMABUF_RENDERER:-1}"
node bench/install_rss.mjs "$build"
