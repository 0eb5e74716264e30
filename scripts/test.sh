#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite (unit, page, end to end).
# Starts Xvfb when there is no display and a D-Bus session bus when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-layers.sh
scripts/build.sh

source scripts/display.sh
ensure_display 90 140
export WEBKIT_DISABLE_DMABUF_RENDERER=1
# Keeps GTK's accessibility bridge out of the test runs (fewer processes and log lines).
export NO_AT_BRIDGE=1
jobs=$(nproc)
log=$(mktemp)
status=0
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  dbus-run-session -- ctest --test-dir build --output-on-failure -j"$jobs" "$@" | tee "$log" || status=$?
else
  ctest --test-dir build --output-on-failure -j"$jobs" "$@" | tee "$log" || status=$?
fi
stop_display
# A run that failed shows what the shared X server said, beside the tests' own output.
if [ "$status" -ne 0 ] && [ -s "${XVFB_LOG:-}" ]; then
  echo "--- the shared X server's log ($XVFB_LOG), last lines:"
  tail -n 40 "$XVFB_LOG"
fi
# The summary again as the last line, after anything the display's clients said on leaving.
grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true
rm -f "$log"
exit "$status"
