#!/usr/bin/env bash
# Runs every benchmark, one after the other, and ends with one table of all their figures:
# figure, ours, the anchor it is compared with (measured side by side in the same run), the
# ratio, and the goal written beside it. The goals are printed, never asserted: figures
# vary from machine to machine. Usage: bench/all.sh [build dir] (default build/, as left
# by scripts/test.sh or scripts/build.sh). Starts Xvfb when there is no display.
#
# A benchmark joins by convention, with nothing to register here:
#   - a script bench/NAME.sh (other than this one), run as `bench/NAME.sh BUILD`;
#   - a program bench/NAME_bench.cpp with no bench/NAME_bench.sh, built and run as
#     BUILD/NAME_bench without arguments.
# Each prints, among its own lines, one line per figure:
#   FIGURE<TAB>name<TAB>ours<TAB>anchor<TAB>ratio<TAB>goal
# with "-" for an empty cell (a figure with no anchor, no goal), and ends with status 0 only
# when all the work it timed succeeded (anything else is listed as failed here, and this
# script then ends with status 1).
set -uo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

source scripts/display.sh
ensure_display 150 199
export WEBKIT_DISABLE_DMABUF_RENDERER="${WEBKIT_DISABLE_DMABUF_RENDERER:-1}"

benches=()
for script in bench/*.sh; do
  [ "$script" = bench/all.sh ] || benches+=("$script")
done
for source in bench/*_bench.cpp; do
  name=$(basename "$source" .cpp)
  [ -e "bench/$name.sh" ] || benches+=("$build/$name")
done

# One benchmark: a script gets the build folder, a program is built first.
run_bench() {
  if [[ "$1" == bench/*.sh ]]; then
    "$1" "$build"
  else
    cmake --build "$build" --target "$(basename "$1")" >/dev/null && "$1"
  fi
}

collected=$(mktemp)
output=$(mktemp)
trap 'rm -f "$collected" "$output"; stop_display' EXIT
failed=()
for bench in "${benches[@]}"; do
  label=$(basename "$bench")
  echo "== $label"
  run_bench "$bench" | tee "$output"
  status=${PIPESTATUS[0]}
  # A benchmark that failed measured a failure: its figures stay, marked as such.
  tag=$label
  if [ "$status" -ne 0 ]; then
    failed+=("$label (exit $status)")
    tag="$label: FAILED (exit $status), its figures measure nothing"
  fi
  awk -v label="$tag" '/^FIGURE\t/ { print label "\t" $0 }' "$output" >>"$collected"
  echo
done

echo "== all figures"
awk -F '\t' '
  { for (i = 3; i <= 7; ++i) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } bench[NR] = $1 }
  END {
    split("figure ours anchor ratio goal", head, " ")
    for (i = 3; i <= 7; ++i) if (length(head[i - 2]) > w[i]) w[i] = length(head[i - 2])
    line = ""
    for (i = 3; i <= 7; ++i) line = line sprintf("%-" w[i] "s  ", head[i - 2])
    sub(/ +$/, "", line)
    print line
    for (r = 1; r <= NR; ++r) {
      if (bench[r] != bench[r - 1]) print "[" bench[r] "]"
      line = ""
      for (i = 3; i <= 7; ++i) line = line sprintf("%-" w[i] "s  ", cell[r, i] == "" ? "-" : cell[r, i])
      sub(/ +$/, "", line)
      print line
    }
  }' "$collected"
echo "(ratio = ours / anchor; goals are written beside the figures, not checked)"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "benchmarks that failed: ${failed[*]}"
  exit 1
fi
