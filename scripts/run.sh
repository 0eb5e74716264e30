#!/usr/bin/env bash
# Installs what is missing, builds the launcher alone (the test command builds the rest)
# and starts it in fixtures mode.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zorvane-launcher
export ZORVANE_FIXTURES=1
exec ./build/zorvane-launcher "$@"
