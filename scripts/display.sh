# Sourced by the test and benchmark scripts: when there is no display, starts Xvfb on the
# first free display number from the given range, exports DISPLAY and stops Xvfb on exit.
# The server keeps its log in $XVFB_LOG (by default beside CTest's own logs), so a test that
# could not open the display can be read against what the server said.
# Usage: ensure_display FIRST LAST
ensure_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  local n
  XVFB_LOG=${XVFB_LOG:-$PWD/build/Testing/Temporary/Xvfb.log}
  mkdir -p "$(dirname "$XVFB_LOG")"
  for n in $(seq "$1" "$2"); do
    [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ] && continue
    # -noreset: without it the server resets whenever its last client leaves, and drops a
    # client that connects meanwhile (a test's launch then "cannot open the display").
    echo "== Xvfb :${n} started $(date -Is)" >> "$XVFB_LOG"
    Xvfb ":${n}" -screen 0 1920x1080x24 -nolisten tcp -noreset >> "$XVFB_LOG" 2>&1 &
    XVFB_PID=$!
    trap 'kill "$XVFB_PID" 2>/dev/null || true' EXIT
    # Up once it answers a client; gone when another starter took the number first. A busy
    # machine may take long to start it.
    local i
    for i in $(seq 1 600); do
      kill -0 "$XVFB_PID" 2>/dev/null || break
      DISPLAY=":${n}" xdpyinfo >/dev/null 2>&1 && break
      sleep 0.1
    done
    if ! kill -0 "$XVFB_PID" 2>/dev/null; then
      wait "$XVFB_PID" 2>/dev/null || true
      XVFB_PID=
      continue
    fi
    if ! DISPLAY=":${n}" xdpyinfo >/dev/null 2>&1; then
      echo "Xvfb on :${n} did not answer within a minute (its log: $XVFB_LOG)" >&2
      return 1
    fi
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
  echo "== Xvfb stopped $(date -Is)" >> "$XVFB_LOG"
  sleep 0.5
}
