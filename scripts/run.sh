#!/usr/bin/env bash
# Installs what is missing, builds, and starts the launcher in fixtures mode.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
export ZORVANE_FIXTURES=1
exec ./build/zorvane-launcher "$@"
