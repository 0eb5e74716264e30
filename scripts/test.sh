#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite (unit, page, end to end).
# Starts Xvfb when there is no display and a D-Bus session bus when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

source scripts/display.sh
ensure_display 90 140
export WEBKIT_DISABLE_DMABUF_RENDERER=1
# No accessibility bus: it only adds processes and log lines to the test runs.
export NO_AT_BRIDGE=1
jobs=$(nproc)
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  dbus-run-session -- ctest --test-dir build --output-on-failure -j"$jobs" "$@"
else
  ctest --test-dir build --output-on-failure -j"$jobs" "$@"
fi
