# Sourced by the test and benchmark scripts: when there is no display, starts Xvfb on the
# first free display number from the given range, exports DISPLAY and stops Xvfb on exit.
# Usage: ensure_display FIRST LAST
ensure_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  local n
  for n in $(seq "$1" "$2"); do
    [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ] && continue
    Xvfb ":${n}" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    trap 'kill "$XVFB_PID" 2>/dev/null || true' EXIT
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X${n}" ] && break; sleep 0.1; done
    export DISPLAY=":${n}"
    return 0
  done
  echo "no free display number between $1 and $2" >&2
  return 1
}

# Stops the Xvfb that ensure_display started, if any, and gives its clients a moment to
# notice, so their farewell lines come before whatever the caller prints next.
stop_display() {
  [ -n "${XVFB_PID:-}" ] || return 0
  kill "$XVFB_PID" 2>/dev/null || true
  wait "$XVFB_PID" 2>/dev/null || true
  XVFB_PID=
  sleep 0.5
}
